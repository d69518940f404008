// ChatWindow: drawing a history. Only what the area does not show yet is
// added, every row at its final size at once; the pictures the first paint
// shows are decoded before, the others by the loader after.

#include "ui/chat_window.h"

#include "ui/chat_page.h"
#include "ui/message_layout.h"
#include "ui/message_model.h"
#include "ui/message_view.h"
#include "ui/picture_loader.h"

#include <algorithm>
#include <vector>

namespace quorrin {

void ChatWindow::on_history(const SharedChatItems& items)
{
    // A new history may come from another host, or one that has more now.
    _older_done = false;
    const std::vector<const ChatItem*> rows = _not_shown(*items);
    if (rows.empty())
        return;
    _note_host_ids(rows);
    BuiltRows built = _build_rows(rows, items);

    // The rows are laid out while the workers decode the first screen's
    // pictures.
    const std::vector<quint64> ids = _page_chat->add_rows(std::move(built.rows), auto_scroll);
    for (size_t i = 0; i < rows.size(); ++i)
        if (const auto key = rows[i]->key())
            _shown.emplace(*key, ids[i]);
    _move_pending_to_end();
    if (auto_scroll)
        _page_chat->scroll_to_end();
    else
        _page_chat->release_end();
    _fill_pictures(built, ids);
}

ChatWindow::BuiltRows ChatWindow::_build_rows(const std::vector<const ChatItem*>& items,
                                              std::shared_ptr<const void> owner)
{
    const std::vector<std::optional<PictureHead>> heads = _picture_heads(items);
    BuiltRows built;
    built.owner = std::move(owner);
    built.rows.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        MessageRow row = _make_row(*items[i]);
        if (const std::optional<PictureHead>& head = heads[i]) {
            row.picture_size = head->shown;
            if (head->image)
                row.bubble_picture = *head->image;
        } else if (row.kind == MessageRow::Kind::picture) {
            row.kind = MessageRow::Kind::text;   // no picture in it: an empty bubble
        }
        built.rows.push_back(std::move(row));
    }
    _start_pictures(items, heads, built);
    return built;
}

void ChatWindow::_fill_pictures(const BuiltRows& built, const std::vector<quint64>& ids)
{
    MessageModel* model = _page_chat->message_area()->messages();
    std::vector<PictureLoader::Ready> ready = _pictures->take_ready();
    for (size_t k = 0; k < ready.size() && k < built.now.size(); ++k) {
        const quint64 id = ids[built.now[k]];
        model->set_picture_bytes(id, std::move(ready[k].bytes));
        if (ready[k].image)
            model->set_bubble_picture(id, *std::move(ready[k].image));
        else if (built.now_decoded[k])
            model->set_picture_failed(id);
    }
    for (size_t k = built.later.size(); k-- > 0;)
        _pictures->load(built.later_texts[k], built.owner, devicePixelRatioF(), model, ids[built.later[k]]);
}

std::vector<const ChatItem*> ChatWindow::_not_shown(const std::vector<ChatItem>& items) const
{
    // A reconnection brings the whole history again; draw only what the
    // area does not show yet. Keys are checked against what was shown
    // before this history, so an empty area draws it whole.
    std::vector<const ChatItem*> rows;
    rows.reserve(items.size());
    for (const ChatItem& item : items) {
        const auto key = item.key();
        if (!key || !_shown.count(*key))
            rows.push_back(&item);
    }
    return rows;
}

std::vector<std::optional<PictureHead>> ChatWindow::_picture_heads(const std::vector<const ChatItem*>& rows) const
{
    // Every picture's header is read first, so that each row is built at
    // its final size; the pixels follow. Pictures are scaled for the
    // screen's density, so that they stay sharp.
    std::vector<std::string_view> texts;
    std::vector<size_t> with_picture;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i]->is_picture()) {
            texts.emplace_back(rows[i]->image);
            with_picture.push_back(i);
        }
    }
    std::vector<std::optional<PictureHead>> read = _pictures->read_heads(texts, devicePixelRatioF());
    std::vector<std::optional<PictureHead>> heads(rows.size());
    for (size_t k = 0; k < with_picture.size(); ++k)
        heads[with_picture[k]] = std::move(read[k]);
    return heads;
}

void ChatWindow::_start_pictures(const std::vector<const ChatItem*>& rows,
                                 const std::vector<std::optional<PictureHead>>& heads, BuiltRows& built)
{
    // The pictures that the first paint can show are decoded, with their
    // files, while the rows are added; so are the files of pictures whose
    // heads came with their pixels. The rest show a transparent stand-in
    // of the same size until the loader brings file and pixels; a picture
    // whose header reads but whose pixels do not decode keeps it.
    const std::vector<bool> first = _first_screen(rows, heads);
    std::vector<std::string_view> texts;
    std::vector<bool> decode;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!heads[i])
            continue;
        const bool undecoded = !heads[i]->image;
        if (undecoded && !first[i]) {
            built.later.push_back(i);
            built.later_texts.emplace_back(rows[i]->image);
            continue;
        }
        built.now.push_back(i);
        built.now_decoded.push_back(undecoded);
        texts.emplace_back(rows[i]->image);
        decode.push_back(undecoded);
    }
    _pictures->start_ready(std::move(texts), std::move(decode), devicePixelRatioF());
}

std::vector<bool> ChatWindow::_first_screen(const std::vector<const ChatItem*>& rows,
                                            const std::vector<std::optional<PictureHead>>& heads) const
{
    // From the end when the view follows the end, else from the start, as
    // many rows as the window's height holds if every row had the least
    // height it can have (a bubble is never lower than its avatar, a
    // picture bubble than its picture). The window bounds the message
    // area from above, also before it is first laid out. The guess may
    // take a few rows too many, never one too few.
    const int view_height = window()->height();
    std::vector<bool> shown(rows.size(), false);
    int used = 0;
    for (size_t n = 0; n < rows.size() && used < view_height; ++n) {
        const size_t i = auto_scroll ? rows.size() - 1 - n : n;
        shown[i] = true;
        int least = 0;
        if (!rows[i]->is_notice())
            least = 2 * row_metrics::ROW_MARGIN
                  + std::max(row_metrics::AVATAR, heads[i] ? heads[i]->shown.height() : 0);
        used += least + MessageView::SPACING;
    }
    return shown;
}

std::size_t ChatWindow::pictures_pending() const
{
    return _pictures->pending();
}

} // namespace quorrin
