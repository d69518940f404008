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

bool MemberPosts::pass_on_if_idle()
{
    if (_group.empty() || _committer.busy())
        return true;
    return _committer.take(_group);
}

bool MemberPosts::on_posted(PostedMessage& msg, const Sender& sender)
{
    return msg.picture ? _on_image(msg, sender) : _on_chat(msg, sender);
}

bool MemberPosts::_on_chat(const PostedMessage& msg, const Sender& sender)
{
    if (msg.text.state == PostedField::State::empty)
        return true;
    if (msg.text.state == PostedField::State::not_text)
        return false;
    Json text = trim_text(msg.text.text);
    if (text.get_ref<const std::string&>().empty())
        return true;
    MessageParts parts;
    parts.text = text.get_ref<const std::string&>();
    _gather(parts, std::move(text), nullptr, sender);
    return true;
}

bool MemberPosts::_on_image(PostedMessage& msg, const Sender& sender)
{
    if (msg.data.state == PostedField::State::empty)
        return true;
    if (msg.data.state == PostedField::State::not_text)
        return false;
    std::string name = "image";
    if (msg.name.state == PostedField::State::not_text)
        return false;
    if (msg.name.state == PostedField::State::text)
        name = cut_chars(msg.name.text, MAX_IMAGE_NAME_CHARS);
    // Pictures are big: the text moves into the row instead of being copied.
    Json data = std::move(msg.data.text);
    MessageParts parts;
    parts.picture = true;
    parts.image = data.get_ref<const std::string&>();
    parts.name = name;
    _gather(parts, nullptr, std::move(data), sender);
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
