#include "ui/chat_window.h"

#include "config/constants.h"
#include "config/files.h"
#include "config/mentions.h"
#include "config/text_rules.h"
#include "network/client.h"
#include "storage/db.h"
#include "ui/attachment_strip.h"
#include "ui/chat_input.h"
#include "ui/chat_page.h"
#include "ui/chat_search.h"
#include "ui/search_bar.h"
#include "ui/day_label.h"
#include "ui/image_codec.h"
#include "ui/message_layout.h"
#include "ui/message_model.h"
#include "ui/message_view.h"
#include "ui/member_panel.h"
#include "ui/mention_completer.h"
#include "ui/nav_rail.h"
#include "ui/picture_loader.h"
#include "ui/settings_page.h"
#include "ui/side_pages.h"
#include "ui/tone.h"
#include "ui/tray.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

namespace quorrin {

namespace {

QString _qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The size avatars are drawn at in the conversation's bubbles.
inline constexpr int BUBBLE_AVATAR = 36;

QString _qs(const std::string& text)
{
    return QString::fromStdString(text);
}

std::optional<QString> _qs(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    return QString::fromStdString(*text);
}

// The time stamp as the bubbles take it.
Json _ts_of(const ChatItem& item)
{
    return item.ts ? Json(*item.ts) : Json();
}

// When the item was sent, as the bubble's "HH:MM" reads it; invalid
// without one.
QDateTime _stamp_of(const ChatItem& item)
{
    if (!item.ts || format_time(_ts_of(item)).isEmpty())
        return {};
    return stamp_time(*item.ts);
}

ChatItem _notice(const QString& text)
{
    ChatItem item;
    item.kind = ChatItem::Kind::notice;
    item.text = text.toStdString();
    return item;
}

struct StatusLook {
    QString color;
    QString text;
};

StatusLook _status_look(ConnStatus status)
{
    switch (status) {
    case ConnStatus::connected:
        return {_qs(palette::ONLINE), QStringLiteral("已连接")};
    case ConnStatus::connecting:
        return {QStringLiteral("#F59E0B"), QStringLiteral("连接中…")};
    case ConnStatus::disconnected:
        break;
    }
    return {_qs(palette::OFFLINE), QStringLiteral("已断开")};
}

} // namespace

ChatWindow::ChatWindow(ChatClient* client, const QString& room_label,
                       const std::optional<QString>& join_address, QWidget* parent)
    : QWidget(parent), _client(client), _join_address(join_address), _room_label(room_label)
{
    qRegisterMetaType<quorrin::Json>();
    qRegisterMetaType<quorrin::MemberList>();

    const Json profile = load_profile();
    auto_scroll = profile_setting(profile, "auto_scroll");
    _client->sound_enabled = profile_setting(profile, "sound");
    notify_enabled = profile_setting(profile, "notify");
    close_to_tray = profile_setting(profile, "close_to_tray", tray_available());

    setWindowTitle(QStringLiteral("Quorrin · ") + room_label);
    resize(860, 680);
    nav_expanded = true;

    _tone = new TonePlayer(this);
    _pictures = new PictureLoader(this);
    confirm_leave = [](QWidget* parent_widget) {
        return QMessageBox::question(parent_widget, QStringLiteral("退出群聊"),
                                     QStringLiteral("确定要关闭并退出到登录界面吗？"),
                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
               == QMessageBox::Yes;
    };
    choose_image_file = [](QWidget* parent_widget) -> std::optional<QString> {
        const QString path = QFileDialog::getOpenFileName(
            parent_widget, QStringLiteral("选择图片"), QString(),
            QStringLiteral("图片 (*.png *.jpg *.jpeg *.bmp *.gif)"));
        if (path.isEmpty())
            return std::nullopt;
        return path;
    };
    play_tone = [tone = _tone] { tone->play(); };
    confirm_drop_pending = [](QWidget* parent_widget, std::size_t count) {
        return QMessageBox::question(parent_widget, QStringLiteral("退出群聊"),
                                     QStringLiteral("还有 %1 条消息尚未发出，退出后将丢弃。仍要退出吗？")
                                             .arg(qulonglong(count)),
                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
               == QMessageBox::Yes;
    };
    window_active = [this] { return isVisible() && !isMinimized() && isActiveWindow(); };
    _tray = new GroupTray(room_label, this);
    _tray->setObjectName(QStringLiteral("group-tray"));
    show_notification = [t = _tray](const QString& title, const QString& body) { t->show_message(title, body); };
    connect(_tray, &GroupTray::open_requested, this, &ChatWindow::_show_from_tray);
    connect(_tray, &GroupTray::leave_requested, this, [this] {
        _show_from_tray();
        leave();
    });

    _wire_signals();
    _nav = new NavRail(this);
    _build_stack();
    select_page(0);
    // What an earlier run of the program could not send, or why it is
    // not there.
    if (const QString note = _client->outbox_note(); !note.isEmpty())
        _render_item(_notice(note), false);
    for (const ChatClient::PendingItem& pending : _client->pending_items())
        _on_pending_added(pending.outbox_id, pending.item);
}

ChatWindow::~ChatWindow() = default;

void ChatWindow::_wire_signals()
{
    connect(_client, &ChatClient::joined, this, &ChatWindow::on_joined);
    connect(_client, &ChatClient::history_received, this, &ChatWindow::on_history);
    connect(_client, &ChatClient::messages_received, this, &ChatWindow::on_messages);
    connect(_client, &ChatClient::system_received, this, &ChatWindow::on_system);
    connect(_client, &ChatClient::status_changed, this, &ChatWindow::on_status);
    connect(_client, &ChatClient::pending_added, this, &ChatWindow::_on_pending_added);
    connect(_client, &ChatClient::pending_delivered, this, &ChatWindow::_on_pending_delivered);
    connect(_client, &ChatClient::log_failed, this, &ChatWindow::_on_log_failed);
    connect(_client, &ChatClient::members_received, this, &ChatWindow::_on_members);
    _client->watch_members();
}

void ChatWindow::_build_stack()
{
    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    _stack = new QStackedWidget(this);
    _stack->setObjectName(QStringLiteral("chat-stack"));
    root->addWidget(_nav);
    root->addWidget(_stack, 1);

    _page_chat = new ChatPage(_join_address, _stack);
    _page_chat->setObjectName(QStringLiteral("chat-page"));
    _member_panel = new MemberPanel(_page_chat);
    _member_panel->hide();
    _page_chat->body->addWidget(_member_panel);
    _stack->addWidget(_page_chat);
    _mention_completer = new MentionCompleter(_page_chat->input, this);
    _mention_completer->setObjectName(QStringLiteral("mention-completer"));
    _stack->addWidget(_build_ai_page(_stack));
    _page_settings = new SettingsPage(_client, _stack);
    _page_settings->setObjectName(QStringLiteral("settings-page"));
    _stack->addWidget(_page_settings);
    _stack->addWidget(_build_about_page(_stack));

    connect(_page_chat, &ChatPage::send_requested, this, &ChatWindow::_send);
    connect(_page_chat, &ChatPage::image_requested, this, &ChatWindow::_pick_image);
    connect(_page_chat, &ChatPage::reconnect_requested, this, &ChatWindow::_force_reconnect);
    connect(_nav, &NavRail::page_requested, this, &ChatWindow::select_page);
    connect(_nav, &NavRail::collapse_requested, this, &ChatWindow::_toggle_nav);
    connect(_nav, &NavRail::exit_requested, this, &ChatWindow::leave);
    connect(_page_settings, &SettingsPage::auto_scroll_changed, this, [this](bool on) {
        auto_scroll = on;
        if (!on)
            _page_chat->release_end();
    });
    connect(_page_settings, &SettingsPage::history_cleared, this, &ChatWindow::clear_messages);
    connect(_page_settings, &SettingsPage::notify_changed, this, [this](bool on) { notify_enabled = on; });
    connect(_page_settings, &SettingsPage::close_to_tray_changed, this, [this](bool on) { close_to_tray = on; });
    connect(_page_settings, &SettingsPage::nickname_changed, this, &ChatWindow::_rename);
    connect(_page_chat, &ChatPage::members_requested, this, &ChatWindow::toggle_members);

    _search = new ChatSearch(
        _page_chat->search_bar, _page_chat->message_area(),
        [this](const QString& query) -> ChatSearch::Search {
            // What the worker needs is taken here; the store locks itself.
            return [db = _client->db(), room = _client->room().toStdString(), needle = query.toStdString()]()
                           -> std::optional<std::vector<TextMatch>> {
                if (!db)
                    return std::nullopt;
                return db->search_texts(room, needle);
            };
        },
        [this](const TextMatch& match) { return _shown_match(match); },
        [this](const TextMatch& match) { return _load_match(match); }, this);
    connect(_search, &ChatSearch::failed_note, this, &ChatWindow::_toast);
    SearchBar* bar = _page_chat->search_bar;
    connect(bar, &SearchBar::query_changed, _search, &ChatSearch::set_query);
    connect(bar, &SearchBar::next_requested, _search, [s = _search] { s->step(1); });
    connect(bar, &SearchBar::previous_requested, _search, [s = _search] { s->step(-1); });
    connect(bar, &SearchBar::closed, this, &ChatWindow::_close_search);
    connect(_page_chat, &ChatPage::search_requested, this, &ChatWindow::open_search);
    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, &ChatWindow::open_search);
    setAcceptDrops(true);

    request_older = [this](std::int64_t before_id) { _client->request_older(before_id); };
    connect(_client, &ChatClient::older_received, this,
            [this](qint64 before_id, const std::vector<ChatItem>& items) {
                // Only the answer to the request in flight; a late one was given up on.
                if (_older_asked && before_id == _asked_before)
                    on_older(items);
            });
    _older_wait = new QTimer(this);
    _older_wait->setSingleShot(true);
    connect(_older_wait, &QTimer::timeout, this, [this] {
        // An older host ignores the request.
        _older_asked = false;
        _no_older();
    });
    connect(_page_chat, &ChatPage::older_wanted, this, &ChatWindow::ask_older);
}

void ChatWindow::select_page(int idx)
{
    if (idx < 0 || idx >= _stack->count())
        return;
    _stack->setCurrentIndex(idx);
    _nav->select(idx);
}

void ChatWindow::_toggle_nav()
{
    nav_expanded = !nav_expanded;
    _nav->set_expanded(nav_expanded);
}

// ---- the client's events ----

void ChatWindow::on_joined(const Json& msg)
{
    const Json* cid = find_member(msg, "cid");
    if (cid && !cid->is_null())
        _my_cid = *cid;
    else
        _my_cid.reset();
    _own.joined(msg);
    const Json* nickname = find_member(msg, "nickname");
    if (nickname && nickname->is_string())
        _my_nickname = QString::fromStdString(nickname->get<std::string>());
    else
        _my_nickname.reset();
    _refresh_members();
}

void ChatWindow::on_history(const std::vector<ChatItem>& items)
{
    // A new history may come from another host, or one that has more now.
    _older_done = false;
    const std::vector<const ChatItem*> rows = _not_shown(items);
    if (rows.empty())
        return;
    _note_host_ids(rows);
    BuiltRows built = _build_rows(rows);

    const std::vector<quint64> ids = _page_chat->add_rows(std::move(built.rows), auto_scroll);
    for (size_t i = 0; i < rows.size(); ++i)
        if (const auto key = rows[i]->key())
            _shown.emplace(*key, ids[i]);
    _move_pending_to_end();
    if (auto_scroll)
        _page_chat->scroll_to_end();
    else
        _page_chat->release_end();
    _load_later(built, ids);
}

ChatWindow::BuiltRows ChatWindow::_build_rows(const std::vector<const ChatItem*>& items)
{
    const std::vector<std::optional<PictureHead>> heads = _picture_heads(items);
    BuiltRows built;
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
    built.later = _ready_pictures(items, heads, built.rows);
    for (size_t i : built.later)
        built.later_texts.push_back(items[i]->image);
    return built;
}

void ChatWindow::_load_later(const BuiltRows& built, const std::vector<quint64>& ids)
{
    for (size_t k = built.later.size(); k-- > 0;)
        _pictures->load(built.later_texts[k], devicePixelRatioF(), _page_chat->message_area()->messages(),
                        ids[built.later[k]]);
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

std::vector<size_t> ChatWindow::_ready_pictures(const std::vector<const ChatItem*>& rows,
                                                const std::vector<std::optional<PictureHead>>& heads,
                                                std::vector<MessageRow>& built)
{
    // The pictures that the first paint can show are decoded, with their
    // files, before the rows are added; so are the files of pictures whose
    // heads came with their pixels. The rest show a transparent stand-in
    // of the same size until the loader brings file and pixels; a picture
    // whose header reads but whose pixels do not decode keeps it.
    const std::vector<bool> first = _first_screen(rows, heads);
    std::vector<size_t> picture_rows, later;
    std::vector<std::string_view> texts;
    std::vector<bool> decode;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!heads[i])
            continue;
        const bool undecoded = !heads[i]->image;
        if (undecoded && !first[i]) {
            later.push_back(i);
            continue;
        }
        picture_rows.push_back(i);
        texts.emplace_back(rows[i]->image);
        decode.push_back(undecoded);
    }
    std::vector<PictureLoader::Ready> ready = _pictures->ready_now(texts, decode, devicePixelRatioF());
    for (size_t k = 0; k < picture_rows.size(); ++k) {
        MessageRow& row = built[picture_rows[k]];
        row.picture_bytes = std::move(ready[k].bytes);
        if (ready[k].image)
            row.bubble_picture = *std::move(ready[k].image);
    }
    return later;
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

void ChatWindow::on_message(const ChatItem& item)
{
    on_messages({item});
}

void ChatWindow::on_messages(const std::vector<ChatItem>& items)
{
    // The same message may come by broadcast and in a history; show it once.
    std::vector<const ChatItem*> fresh;
    std::set<std::pair<double, double>> taken;
    for (const ChatItem& item : items) {
        const auto key = item.key();
        if (key && (_shown.count(*key) || !taken.insert(*key).second))
            continue;
        fresh.push_back(&item);
    }
    if (fresh.empty())
        return;
    std::vector<MessageRow> rows;
    rows.reserve(fresh.size());
    std::vector<bool> mentioned;
    mentioned.reserve(fresh.size());
    for (const ChatItem* item : fresh) {
        MessageRow row = _make_row(*item);
        if (item->is_picture())
            _picture_into(row, *item);
        mentioned.push_back(row.mention);
        rows.push_back(std::move(row));
    }
    // One insertion, one scroll and one repaint for the whole batch.
    const std::vector<quint64> ids = _page_chat->add_rows(std::move(rows), auto_scroll);
    for (size_t i = 0; i < fresh.size(); ++i)
        if (const auto key = fresh[i]->key())
            _shown.emplace(*key, ids[i]);
    _older_done = false;
    for (size_t i = 0; i < fresh.size(); ++i)
        if (!_is_own(*fresh[i]))
            _notify(*fresh[i], mentioned[i]);
}

void ChatWindow::_on_pending_added(qulonglong outbox_id, const ChatItem& shown)
{
    MessageRow row;
    row.nickname = _client->nickname();
    row.time = format_time(_ts_of(shown));
    row.stamp = _stamp_of(shown);
    row.text = _qs(shown.text).value_or(QString());
    row.avatar = Avatar::from_json(_client->avatar());
    row.own = true;
    row.pending = true;
    if (shown.is_picture()) {
        _picture_into(row, shown);
        row.picture_name = QString::fromStdString(shown.name);
    }
    _pending[outbox_id] = _page_chat->add_row(std::move(row), auto_scroll);
}

void ChatWindow::_on_pending_delivered(qulonglong id)
{
    // The relayed message (or the history that holds it) is drawn in its
    // place, where the group has it.
    const auto it = _pending.find(id);
    if (it == _pending.end())
        return;
    const quint64 row = it->second;
    _pending.erase(it);
    _page_chat->remove_row(row);
}

bool ChatWindow::is_pending_row(quint64 row_id) const
{
    for (const auto& [id, row] : _pending)
        if (row == row_id)
            return true;
    return false;
}

void ChatWindow::_move_pending_to_end()
{
    std::vector<quint64> rows;
    for (const auto& [id, row] : _pending)
        rows.push_back(row);
    _page_chat->move_rows_to_end(rows);
}

void ChatWindow::_on_log_failed()
{
    _toast(QStringLiteral("本地聊天记录无法保存"));
}

void ChatWindow::on_system(const ChatItem& item)
{
    _render_item(item, auto_scroll);
}

void ChatWindow::on_status(ConnStatus status)
{
    const StatusLook look = _status_look(status);
    _page_chat->set_status(look.color, look.text);
    if (status != ConnStatus::connected)
        _forget_members();
    if (status == ConnStatus::disconnected && !_conn_hint_shown) {
        _conn_hint_shown = true;
        const QString hint = _join_address
            ? QStringLiteral("无法连接本地服务器。请退出群聊并重新创建；若仍失败，可能是端口 9527 被占用。")
            : QStringLiteral("无法连接房主。请确认：①房主已创建群聊 ②房主已允许 Quorrin 通过 Windows "
                             "防火墙（端口 9527）③双方在同一蓝盾网络 ④房主蓝盾 IP 正确。");
        _render_item(_notice(hint), auto_scroll);
    }
}

// ---- drawing ----

bool ChatWindow::_is_own(const ChatItem& item) const
{
    // An item without a member id is nobody's own, also before the first
    // "joined".
    return _own.contains(item.cid);
}

MessageRow ChatWindow::_make_row(const ChatItem& item) const
{
    MessageRow row;
    row.text = _qs(item.text).value_or(QString());
    if (item.is_notice()) {
        row.kind = MessageRow::Kind::notice;
        return row;
    }
    row.own = _is_own(item);
    if (row.own)
        row.avatar = Avatar::from_json(_client->avatar());
    else
        row.avatar = item.avatar;
    row.nickname = _qs(item.nickname);
    row.time = format_time(_ts_of(item));
    row.stamp = _stamp_of(item);
    if (item.is_picture()) {
        row.kind = MessageRow::Kind::picture;
        row.picture_name = QString::fromStdString(item.name);
    }
    if (!row.own)
        row.mention = mentions(row.text, _my_nickname.value_or(_client->nickname()), _others);
    return row;
}

void ChatWindow::_picture_into(MessageRow& row, const ChatItem& item)
{
    // An empty bubble unless the picture decodes.
    row.kind = MessageRow::Kind::text;
    std::vector<PictureLoader::Ready> ready_one =
        _pictures->ready_now({std::string_view(item.image)}, {true}, devicePixelRatioF());
    PictureLoader::Ready& ready = ready_one.front();
    if (!ready.image)
        return;
    row.kind = MessageRow::Kind::picture;
    row.picture_size = ready.image->deviceIndependentSize().toSize();
    row.bubble_picture = *std::move(ready.image);
    row.picture_bytes = std::move(ready.bytes);
}

quint64 ChatWindow::_render_item(const ChatItem& item, bool scroll)
{
    MessageRow row = _make_row(item);
    if (item.is_picture())
        _picture_into(row, item);
    return _page_chat->add_row(std::move(row), scroll);
}

void ChatWindow::clear_messages()
{
    _pictures->cancel_all();
    _search->clear();
    _page_chat->search_bar->hide();
    _page_chat->clear_items();
    _shown.clear();
    _log_cursor = INT64_MAX;
    _oldest_id.reset();
    _older_done = false;
    // Clearing the log does not unsend anything: pending items stay shown.
    _pending.clear();
    for (const ChatClient::PendingItem& pending : _client->pending_items())
        _on_pending_added(pending.outbox_id, pending.item);
}

// ---- the user's actions ----

void ChatWindow::_send()
{
    // The strip's pictures go first, in order, each as "图片" sends one;
    // the typed text follows them as a message of its own.
    const QString text = trim_text(_page_chat->input->toPlainText());
    if (text.isEmpty() && _page_chat->strip->count() == 0)
        return;
    for (const EncodedImage& picture : _page_chat->strip->take_all())
        _client->send_image(picture.data_b64, picture.name.isEmpty() ? QStringLiteral("image") : picture.name);
    if (!text.isEmpty())
        _client->send_text(text);
    _page_chat->input->clear();
    _page_chat->clear_note();
}

void ChatWindow::open_search()
{
    select_page(0);
    _page_chat->search_bar->open();
}

void ChatWindow::_close_search()
{
    _search->clear();
    _page_chat->input->setFocus(Qt::OtherFocusReason);
}

std::optional<quint64> ChatWindow::_shown_match(const TextMatch& match) const
{
    if (!match.cid.is_number())
        return std::nullopt;
    const auto it = _shown.find({match.cid.get<double>(), match.ts});
    if (it == _shown.end() || !_page_chat->find_row(it->second))
        return std::nullopt;
    return it->second;
}

std::optional<quint64> ChatWindow::_load_match(const TextMatch& match)
{
    // The rows missing from the view are the log's oldest; they are read
    // newest first, a page at a time, from where the last reading stopped,
    // down to the match, and shown above everything in one go.
    const std::shared_ptr<ChatDB> db = _client->db();
    if (!db || !match.cid.is_number())
        return std::nullopt;
    constexpr int PAGE = 200;
    const std::string room = _client->room().toStdString();
    std::vector<std::vector<ChatItem>> pages;   // newest page first
    while (_log_cursor > match.id) {
        const std::optional<Json> page = db->before(room, _log_cursor, PAGE);
        if (!page || !page->is_array()) {
            _toast(QStringLiteral("无法读取聊天记录"));
            return std::nullopt;
        }
        if (page->empty()) {
            _log_cursor = 0;
            break;
        }
        const Json* oldest = find_member(page->front(), "id");
        const std::int64_t next = oldest && oldest->is_number_integer() ? oldest->get<std::int64_t>() : 0;
        if (next >= _log_cursor)   // a log that goes nowhere must not loop
            break;
        _log_cursor = next;
        pages.push_back(chat_items_from_json(*page));
    }
    std::vector<const ChatItem*> items;
    for (auto page = pages.rbegin(); page != pages.rend(); ++page)
        for (const ChatItem& item : *page)
            items.push_back(&item);
    _prepend_items(items);
    return _shown_match(match);
}

std::vector<quint64> ChatWindow::_prepend_items(const std::vector<const ChatItem*>& items)
{
    // Rows already shown are left out by their key, as a history after a
    // reconnection is; rows without a key could be shown already and are
    // left out too.
    std::vector<const ChatItem*> rows;
    std::set<std::pair<double, double>> taken;
    for (const ChatItem* item : items) {
        const auto key = item->key();
        if (!key || _shown.count(*key) || !taken.insert(*key).second)
            continue;
        rows.push_back(item);
    }
    if (rows.empty())
        return {};
    BuiltRows built = _build_rows(rows);

    const std::vector<quint64> ids = _page_chat->add_older_rows(std::move(built.rows));
    for (size_t i = 0; i < rows.size(); ++i)
        _shown.emplace(*rows[i]->key(), ids[i]);
    _load_later(built, ids);
    _search->refresh_highlights();
    return ids;
}

void ChatWindow::ask_older()
{
    if (_older_asked || _older_done || _page_chat->item_count() == 0)
        return;
    if (!_oldest_id || *_oldest_id <= 1 || !request_older) {
        _no_older();
        return;
    }
    _older_asked = true;
    _asked_before = *_oldest_id;
    request_older(*_oldest_id);
    _older_wait->start(older_wait_ms);
}

void ChatWindow::on_older(const std::vector<ChatItem>& items)
{
    if (!_older_asked)
        return;   // too late, or never asked: the time-out already said so
    _older_wait->stop();
    _older_asked = false;
    std::vector<const ChatItem*> rows;
    for (const ChatItem& item : items)
        rows.push_back(&item);
    const std::optional<std::int64_t> before = _oldest_id;
    _note_host_ids(rows);
    const bool added = !_prepend_items(rows).empty();
    // Rows that were all shown already still move the oldest id down; an
    // answer that neither adds nor moves has nothing older.
    if (!added && _oldest_id == before)
        _no_older();
}

void ChatWindow::_no_older()
{
    if (_older_done)
        return;
    _older_done = true;
    _toast(QStringLiteral("没有更早的消息"));
}

void ChatWindow::_note_host_ids(const std::vector<const ChatItem*>& items)
{
    for (const ChatItem* item : items) {
        // Only messages count: a malformed row must not move the next request.
        if (!item->key() || !item->id || *item->id <= 0)
            continue;
        if (!_oldest_id || *item->id < *_oldest_id)
            _oldest_id = *item->id;
    }
}

void ChatWindow::_pick_image()
{
    const auto path = choose_image_file ? choose_image_file(this) : std::nullopt;
    if (!path || path->isEmpty())
        return;
    const auto encoded = encode_image_file(*path);
    if (!encoded) {
        _toast(QStringLiteral("图片过大或无法读取"));
        return;
    }
    _client->send_image(encoded->data_b64,
                        encoded->name.isEmpty() ? QStringLiteral("image") : encoded->name);
    _page_chat->clear_note();
}

void ChatWindow::_force_reconnect()
{
    _client->stop();
    _client->start();
}

void ChatWindow::_toast(const QString& text)
{
    _page_chat->show_note(text);
    QApplication::processEvents();
}

void ChatWindow::_notify(const ChatItem& item, bool mention)
{
    // A mention always sounds, whatever the beep preference says.
    if ((_client->sound_enabled || mention) && play_tone)
        play_tone();
    QApplication::alert(this, 1000);
    if (window_active && window_active())
        return;
    ++_unread;
    if (mention)
        ++_mentions;
    _update_attention();
    if (notify_enabled && _tray->exists()) {
        QString sender = cut_chars(trim_text(_qs(item.nickname)), MAX_NICKNAME_CHARS);
        if (mention)
            sender += QStringLiteral("（有人@我）");
        if (show_notification)
            show_notification(sender, notification_text(item));
    }
}

void ChatWindow::_update_attention()
{
    setWindowTitle(attention_title(_room_label, _unread, _mentions));
    _tray->set_unread(_unread, _mentions);
}

void ChatWindow::reset_unread()
{
    if (_unread == 0 && _mentions == 0)
        return;
    _unread = 0;
    _mentions = 0;
    _update_attention();
}

void ChatWindow::dragEnterEvent(QDragEnterEvent* event)
{
    const QMimeData* data = event->mimeData();
    if (data && (data->hasUrls() || data->hasImage()))
        event->acceptProposedAction();
}

void ChatWindow::dropEvent(QDropEvent* event)
{
    _page_chat->input->take_mime_data(event->mimeData());
    event->acceptProposedAction();
}

void ChatWindow::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        reset_unread();
    QWidget::changeEvent(event);
}

void ChatWindow::_on_members(const MemberList& members)
{
    _members = members;
    _members_known = true;
    _page_chat->show_online(int(members.size()));
    _refresh_members();
}

void ChatWindow::_forget_members()
{
    // Who is online is not known without a connection; the next member
    // list brings the count back.
    _members_known = false;
    _page_chat->hide_online();
    _page_chat->members_btn->setChecked(false);
    _member_panel->hide();
}

void ChatWindow::_refresh_others()
{
    _others.clear();
    for (const MemberInfo& m : std::as_const(_members))
        if (!_my_cid || !_my_cid->is_number() || m.cid != _my_cid->get<qint64>())
            _others << m.nickname;
}

void ChatWindow::_refresh_members()
{
    _refresh_others();
    if (!_members_known)
        return;
    std::optional<qint64> mine;
    if (_my_cid && _my_cid->is_number_integer())
        mine = _my_cid->get<qint64>();
    _member_panel->set_members(_members, mine);
    QStringList others;
    for (const MemberInfo& m : std::as_const(_members))
        if (!mine || m.cid != *mine)
            others << m.nickname;
    _mention_completer->set_nicknames(others);
}

void ChatWindow::toggle_members()
{
    const bool show = _members_known && !_member_panel->isVisible();
    _member_panel->setVisible(show);
    _page_chat->members_btn->setChecked(show);
}

void ChatWindow::_show_from_tray()
{
    showNormal();
    raise();
    activateWindow();
}

void ChatWindow::_rename(const QString& nickname)
{
    // The title names the member as "{nickname}@{address}:{port}".
    const QString before = _client->nickname();
    _client->update_nickname(nickname);
    _my_nickname = trim_text(_client->nickname());
    if (_room_label.startsWith(before + QLatin1Char('@')))
        _room_label = _client->nickname() + _room_label.mid(before.size());
    _tray->set_group(_room_label);
    _update_attention();
    if (on_nickname_changed)
        on_nickname_changed(_client->nickname());
}

void ChatWindow::leave()
{
    _leave_asked = true;
    close();
    _leave_asked = false;
}

void ChatWindow::closeEvent(QCloseEvent* event)
{
    if (_closed) {
        event->accept();
        return;
    }
    if (_asking) {
        // A second close while the question is open waits for its answer.
        event->ignore();
        return;
    }
    if (!_leave_asked && close_to_tray && _tray->exists()) {
        // Still in the group; the tray's menu opens the window or leaves.
        hide();
        event->ignore();
        return;
    }
    _asking = true;
    const bool yes = confirm_leave && confirm_leave(this);
    _asking = false;
    if (!yes) {
        event->ignore();
        return;
    }
    if (const std::size_t pending = _client->pending_count(); pending > 0) {
        _asking = true;
        const bool drop = confirm_drop_pending && confirm_drop_pending(this, pending);
        _asking = false;
        if (!drop) {
            event->ignore();
            return;
        }
    }
    _closed = true;
    _tray->hide();
    _client->stop();
    // Leaving forgets the group; what it never got goes with it.
    _client->drop_pending();
    const auto hook = on_exit;
    if (hook)
        hook();
    event->accept();
}

} // namespace quorrin
