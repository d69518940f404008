// ChatWindow: building the window and wiring its pages and the client's
// signals, the page switches, the connection's state, and what the user
// does in the conversation (send, pick a picture, search, rename). The
// other parts of the window live in the chat_window_*.cpp files.

#include "ui/chat_window.h"

#include "config/constants.h"
#include "config/files.h"
#include "config/text_rules.h"
#include "network/client.h"
#include "storage/db.h"
#include "ui/attachment_strip.h"
#include "ui/chat_input.h"
#include "ui/chat_page.h"
#include "ui/chat_search.h"
#include "ui/search_bar.h"
#include "ui/image_codec.h"
#include "ui/member_panel.h"
#include "ui/mention_completer.h"
#include "ui/nav_rail.h"
#include "ui/picture_loader.h"
#include "ui/settings_page.h"
#include "ui/side_pages.h"
#include "ui/tone.h"
#include "ui/tray.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QShortcut>
#include <QTimer>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QStackedWidget>
#include <QTextEdit>

#include <memory>
#include <vector>

namespace quorrin {

namespace {

QString _qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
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

} // namespace quorrin
