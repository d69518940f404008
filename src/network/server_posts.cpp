#include "network/server_posts.h"

#include "config/text_rules.h"
#include "network/history_frame.h"
#include "network/server_state.h"
#include "protocol/frame.h"
#include "protocol/message_frame.h"
#include "storage/db.h"
#include "storage/stored_avatar.h"

#include <optional>

namespace quorrin {

bool MemberPosts::on_chat(const Json& msg, const Sender& sender)
{
    const Json* field = find_member(msg, "text");
    if (is_empty_value(field))
        return true;
    if (!field->is_string())
        return false;
    Json text = trim_text(field->get_ref<const std::string&>());
    if (text.get_ref<const std::string&>().empty())
        return true;
    MessageParts parts;
    parts.text = text.get_ref<const std::string&>();
    _gather(parts, std::move(text), nullptr, sender);
    return true;
}

bool MemberPosts::on_image(const Json& msg, const Sender& sender)
{
    const Json* data = find_member(msg, "data");
    if (is_empty_value(data))
        return true;
    if (!data->is_string())
        return false;
    const Json* name_field = find_member(msg, "name");
    std::string name = "image";
    if (!is_empty_value(name_field)) {
        if (!name_field->is_string())
            return false;
        name = cut_chars(name_field->get_ref<const std::string&>(), MAX_IMAGE_NAME_CHARS);
    }
    MessageParts parts;
    parts.picture = true;
    parts.image = data->get_ref<const std::string&>();
    parts.name = name;
    _gather(parts, nullptr, *data, sender);
    return true;
}

// In frames, in the stored row and in history rows, rather than for every
// message.
void MemberPosts::_write_avatar_texts(const std::shared_ptr<const Json>& avatar_value)
{
    if (avatar_value == _avatar_seen)
        return;
    const Json& avatar = *avatar_value;
    _avatar_line = to_line(avatar);
    // As the store keeps it; an object's text is the one just written.
    _stored_avatar = avatar.is_string() || avatar.is_null() ? stored_avatar(avatar) : Json(_avatar_line);
    _history_avatar = std::make_shared<const std::string>(history_avatar_line(avatar));
    _avatar_seen = avatar_value;
}

// `parts` holds what is particular to the message and views `text` or
// `image`, the values its row stores. A message too big for any member to
// receive is dropped.
void MemberPosts::_gather(MessageParts parts, Json text, Json image, const Sender& sender)
{
    _write_avatar_texts(sender.avatar);
    parts.cid = _cid;
    parts.nickname = sender.nickname;
    // The store would stamp the same clock; taking it here lets the frame
    // be built (and measured) before anything is stored.
    parts.ts = now_seconds();
    std::optional<MessageFrame> frame = message_frame(parts, _avatar_line);
    if (!frame)
        return;
    NewRow row;
    row.room = _state.room;
    row.kind = parts.picture ? KIND_IMAGE : KIND_TEXT;
    row.nickname = sender.nickname;
    row.text = std::move(text);
    row.image = std::move(image);
    row.ts = parts.ts;
    row.cid = _cid;
    row.avatar = _stored_avatar;
    _group.add(std::move(row), std::make_shared<const MessageFrame>(std::move(*frame)), _history_avatar);
}

} // namespace quorrin
