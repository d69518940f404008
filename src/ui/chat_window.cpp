#include "ui/chat_window.h"

#include "config/constants.h"
#include "config/files.h"
#include "config/mentions.h"
#include "config/text_rules.h"
#include "network/client.h"
#include "ui/chat_page.h"
#include "ui/image_codec.h"
#include "ui/message_model.h"
#include "ui/member_panel.h"
#include "ui/mention_completer.h"
#include "ui/nav_rail.h"
#include "ui/picture_loader.h"
#include "ui/settings_page.h"
#include "ui/side_pages.h"
#include "ui/tone.h"
#include "ui/tray.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>

#include <algorithm>
#include <thread>
#include <vector>

namespace quorrin {

namespace {

QString _qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A member's string value; nullopt when absent or not a string (items
// come from the network and may hold anything).
std::optional<QString> _text_of(const Json& item, std::string_view key)
{
    const Json* value = find_member(item, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

bool _is(const Json& item, std::string_view key, std::string_view word)
{
    const Json* value = find_member(item, key);
    return value && value->is_string() && value->get_ref<const std::string&>() == word;
}

// The Base64 picture of an image item, or nullptr when it has none.
const std::string* _picture_of(const Json& item)
{
    if (!_is(item, "kind", KIND_IMAGE))
        return nullptr;
    const Json* image = find_member(item, "image");
    if (!image || !image->is_string() || image->get_ref<const std::string&>().empty())
        return nullptr;
    return &image->get_ref<const std::string&>();
}

bool _is_notice(const Json& item)
{
    return _is(item, "kind", KIND_SYSTEM) || _is(item, "type", "system");
}

// The rows of a history that its first paint can show: from its end when
// the view follows the end, else from its start, as many as a view of
// `view_height` holds if every row had the least height it can have (a
// bubble is never lower than its avatar, a picture bubble than its
// picture). The guess may take a few rows too many, never one too few.
std::vector<bool> _first_screen(const std::vector<const Json*>& rows, const std::vector<const PictureHead*>& pictures,
                                int view_height, bool from_end)
{
    constexpr int SPACING = 10;            // between items of the message column
    constexpr int BUBBLE_MARGINS = 8;      // above and below a bubble's row
    constexpr int AVATAR = 36;
    std::vector<bool> shown(rows.size(), false);
    int used = 0;
    for (size_t n = 0; n < rows.size() && used < view_height; ++n) {
        const size_t i = from_end ? rows.size() - 1 - n : n;
        shown[i] = true;
        int least = 0;
        if (!_is_notice(*rows[i]))
            least = BUBBLE_MARGINS + std::max(AVATAR, pictures[i] ? pictures[i]->shown.height() : 0);
        used += least + SPACING;
    }
    return shown;
}

struct StatusLook {
    QString color;
    QString text;
};

StatusLook _status_look(const QString& status)
{
    if (status == QLatin1String("connected"))
        return {_qs(palette::ONLINE), QStringLiteral("已连接")};
    if (status == QLatin1String("connecting"))
        return {QStringLiteral("#F59E0B"), QStringLiteral("连接中…")};
    if (status == QLatin1String("disconnected"))
        return {_qs(palette::OFFLINE), QStringLiteral("已断开")};
    return {_qs(palette::OFFLINE), status};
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
    tray = new GroupTray(room_label, this);
    show_notification = [t = tray](const QString& title, const QString& body) { t->show_message(title, body); };
    connect(tray, &GroupTray::open_requested, this, &ChatWindow::_show_from_tray);
    connect(tray, &GroupTray::leave_requested, this, [this] {
        _show_from_tray();
        _exit();
    });

    _wire_signals();
    nav = new NavRail(this);
    _build_stack();
    _select_page(0);
    // What an earlier run of the program could not send, or why it is
    // not there.
    if (const QString note = _client->outbox_note(); !note.isEmpty())
        _render_item(Json{{"kind", KIND_SYSTEM}, {"text", note.toStdString()}}, false);
    for (const Json& item : _client->pending_items())
        _on_pending_added(item);
}

ChatWindow::~ChatWindow() = default;

void ChatWindow::_wire_signals()
{
    connect(_client, &ChatClient::joined, this, &ChatWindow::_on_joined);
    connect(_client, &ChatClient::history_received, this, &ChatWindow::_on_history);
    connect(_client, &ChatClient::message_received, this, &ChatWindow::_on_message);
    connect(_client, &ChatClient::system_received, this, &ChatWindow::_on_system);
    connect(_client, &ChatClient::status_changed, this, &ChatWindow::_on_status);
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
    stack = new QStackedWidget(this);
    root->addWidget(nav);
    root->addWidget(stack, 1);

    page_chat = new ChatPage(_join_address, stack);
    member_panel = new MemberPanel(page_chat);
    member_panel->hide();
    page_chat->body->addWidget(member_panel);
    stack->addWidget(page_chat);
    mention_completer = new MentionCompleter(page_chat->input, this);
    stack->addWidget(_build_ai_page(stack));
    page_settings = new SettingsPage(_client, stack);
    stack->addWidget(page_settings);
    stack->addWidget(_build_about_page(stack));

    connect(page_chat, &ChatPage::send_requested, this, &ChatWindow::_send);
    connect(page_chat, &ChatPage::image_requested, this, &ChatWindow::_pick_image);
    connect(page_chat, &ChatPage::reconnect_requested, this, &ChatWindow::_force_reconnect);
    connect(nav, &NavRail::page_requested, this, &ChatWindow::_select_page);
    connect(nav, &NavRail::collapse_requested, this, &ChatWindow::_toggle_nav);
    connect(nav, &NavRail::exit_requested, this, &ChatWindow::_exit);
    connect(page_settings, &SettingsPage::auto_scroll_changed, this, [this](bool on) {
        auto_scroll = on;
        if (!on)
            page_chat->release_end();
    });
    connect(page_settings, &SettingsPage::history_cleared, this, &ChatWindow::clear_messages);
    connect(page_settings, &SettingsPage::notify_changed, this, [this](bool on) { notify_enabled = on; });
    connect(page_settings, &SettingsPage::close_to_tray_changed, this, [this](bool on) { close_to_tray = on; });
    connect(page_settings, &SettingsPage::nickname_changed, this, &ChatWindow::_rename);
    connect(page_chat, &ChatPage::members_requested, this, &ChatWindow::_toggle_members);
}

void ChatWindow::_select_page(int idx)
{
    if (idx < 0 || idx >= stack->count())
        return;
    stack->setCurrentIndex(idx);
    nav->select(idx);
}

void ChatWindow::_toggle_nav()
{
    nav_expanded = !nav_expanded;
    nav->set_expanded(nav_expanded);
}

// ---- the client's events ----

void ChatWindow::_on_joined(const Json& msg)
{
    const Json* cid = find_member(msg, "cid");
    if (cid && !cid->is_null())
        _my_cid = *cid;
    else
        _my_cid.reset();
    _own.joined(msg);
    _my_nickname = _text_of(msg, "nickname");
    _refresh_members();
}

void ChatWindow::_on_history(const Json& items)
{
    if (!items.is_array())
        return;
    // A reconnection brings the whole history again; draw only what the
    // area does not show yet. Keys are checked against what was shown
    // before this history, so an empty area draws it whole.
    std::vector<const Json*> rows;
    rows.reserve(items.size());
    for (const Json& item : items) {
        if (!item.is_object())
            continue;
        const auto key = _item_key(item);
        if (key && _shown.count(*key))
            continue;
        rows.push_back(&item);
    }
    if (rows.empty())
        return;

    // Every picture's header is read first, so that each row is built at
    // its final size. Only the pictures that the first paint can show are
    // decoded before the rows are added (on another thread, while this one
    // builds the rows); the rest follow on worker threads, nearest to the
    // end first, into rows that show a transparent stand-in of the same
    // size meanwhile. A picture whose header reads but whose pixels do not
    // decode keeps that stand-in.
    std::vector<std::string_view> texts;
    std::vector<size_t> with_picture;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (const std::string* b64 = _picture_of(*rows[i])) {
            texts.emplace_back(*b64);
            with_picture.push_back(i);
        }
    }
    // Pictures are scaled for the screen's density, so that they stay sharp.
    const qreal dpr = devicePixelRatioF();
    std::vector<std::optional<PictureHead>> heads = _read_picture_heads(texts, dpr);
    std::vector<const PictureHead*> pictures(rows.size(), nullptr);
    std::vector<std::string_view> picture_text(rows.size());
    for (size_t k = 0; k < with_picture.size(); ++k) {
        if (heads[k]) {
            pictures[with_picture[k]] = &*heads[k];
            picture_text[with_picture[k]] = texts[k];
        }
    }
    // The window's height bounds the message area's from above, also
    // before the window is first laid out.
    const std::vector<bool> first = _first_screen(rows, pictures, window()->height(), auto_scroll);
    std::vector<size_t> now_rows, later_rows, picture_rows;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!pictures[i])
            continue;
        picture_rows.push_back(i);
        if (!pictures[i]->image)
            (first[i] ? now_rows : later_rows).push_back(i);
    }
    // Two helpers run while this thread builds the rows: one decodes the
    // first screen's pictures to bubble size (on all cores), one turns
    // every picture's Base64 into the compressed file the row keeps. Both
    // only read the rows, which outlive the joins below, and each writes
    // only its own vector, which this thread does not touch before the join.
    std::vector<std::shared_ptr<const QByteArray>> files(rows.size());
    std::vector<std::optional<QImage>> decoded;
    std::vector<std::string_view> now;
    for (size_t i : now_rows)
        now.push_back(picture_text[i]);
    std::thread first_decodes;
    if (!now.empty())
        first_decodes = std::thread([&now, &decoded, dpr] { decoded = _decode_bubble_images(now, dpr); });
    std::thread copier;
    if (!picture_rows.empty()) {
        copier = std::thread([&picture_rows, &picture_text, &files] {
            for (size_t i : picture_rows) {
                // Copied in one step before decoding: the history came from
                // another thread, and the race checker follows a block copy
                // at a fraction of the cost of a byte-wise read.
                const std::string_view text = picture_text[i];
                const QByteArray copy(text.data(), static_cast<qsizetype>(text.size()));
                files[i] = std::make_shared<const QByteArray>(_decode_base64(copy));
            }
        });
    }

    std::vector<MessageRow> built;
    built.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        MessageRow row = _make_row(*rows[i]);
        if (const PictureHead* head = pictures[i]) {
            row.kind = MessageRow::Kind::picture;
            row.picture_size = head->shown;
            if (head->image)
                row.bubble_picture = *head->image;
        } else if (row.kind == MessageRow::Kind::picture) {
            row.kind = MessageRow::Kind::text;   // no picture in it: an empty bubble
        }
        built.push_back(std::move(row));
    }
    if (first_decodes.joinable())
        first_decodes.join();
    if (copier.joinable())
        copier.join();
    for (size_t i : picture_rows)
        built[i].picture_bytes = files[i];
    for (size_t k = 0; k < now_rows.size(); ++k)
        if (decoded[k])
            built[now_rows[k]].bubble_picture = *std::move(decoded[k]);
    const std::vector<quint64> ids = page_chat->model->append(std::move(built));
    for (const Json* row : rows)
        if (const auto key = _item_key(*row))
            _shown.insert(*key);
    _move_pending_to_end();
    if (auto_scroll)
        page_chat->scroll_to_end();
    else
        page_chat->release_end();
    for (size_t k = later_rows.size(); k-- > 0;) {
        const size_t i = later_rows[k];
        _pictures->load(files[i], dpr, page_chat->model, ids[i]);
    }
}

std::size_t ChatWindow::pictures_pending() const
{
    return _pictures->pending();
}

void ChatWindow::_on_message(const Json& msg)
{
    // The same message may come by broadcast and in a history; show it once.
    const auto key = _item_key(msg);
    if (key && _shown.count(*key))
        return;
    const quint64 id = _render_item(msg, auto_scroll);
    if (key)
        _shown.insert(*key);
    if (!_is_own(msg)) {
        const MessageRow* row = page_chat->model->find(id);
        _notify(msg, row && row->mention);
    }
}

void ChatWindow::_on_pending_added(const Json& item)
{
    const Json* id = find_member(item, "outbox_id");
    if (!id || !id->is_number_unsigned())
        return;
    MessageRow row;
    row.nickname = _client->nickname();
    row.time = format_time(find_member(item, "ts") ? *find_member(item, "ts") : Json());
    row.text = _text_of(item, "text").value_or(QString());
    row.avatar = _client->avatar();
    row.own = true;
    row.pending = true;
    if (const std::string* b64 = _picture_of(item)) {
        auto bytes = std::make_shared<const QByteArray>(
            _decode_base64(QByteArray::fromRawData(b64->data(), static_cast<qsizetype>(b64->size()))));
        if (auto image = _decode_bubble_bytes(*bytes, devicePixelRatioF())) {
            row.kind = MessageRow::Kind::picture;
            row.picture_size = image->deviceIndependentSize().toSize();
            row.bubble_picture = *std::move(image);
            row.picture_bytes = std::move(bytes);
        }
    }
    _pending[id->get<qulonglong>()] = page_chat->add_row(std::move(row), auto_scroll);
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
    page_chat->model->remove(row);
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
    page_chat->model->move_to_end(rows);
}

void ChatWindow::_on_log_failed()
{
    _toast(QStringLiteral("本地聊天记录无法保存"));
}

void ChatWindow::_on_system(const Json& msg)
{
    _render_item(msg, auto_scroll);
}

void ChatWindow::_on_status(const QString& status)
{
    const StatusLook look = _status_look(status);
    page_chat->set_status(look.color, look.text);
    if (status == QLatin1String("disconnected") && !_conn_hint_shown) {
        _conn_hint_shown = true;
        const QString hint = _join_address
            ? QStringLiteral("无法连接本地服务器。请退出群聊并重新创建；若仍失败，可能是端口 9527 被占用。")
            : QStringLiteral("无法连接房主。请确认：①房主已创建群聊 ②房主已允许 Quorrin 通过 Windows "
                             "防火墙（端口 9527）③双方在同一蓝盾网络 ④房主蓝盾 IP 正确。");
        _render_item(Json{{"kind", KIND_SYSTEM}, {"text", hint.toStdString()}}, auto_scroll);
    }
}

// ---- drawing ----

std::optional<std::pair<double, double>> ChatWindow::_item_key(const Json& item)
{
    const Json* cid = find_member(item, "cid");
    const Json* ts = find_member(item, "ts");
    if (!cid || !ts || !cid->is_number() || !ts->is_number())
        return std::nullopt;
    if (_is(item, "kind", KIND_SYSTEM) || _is(item, "type", "system"))
        return std::nullopt;
    return std::make_pair(cid->get<double>(), ts->get<double>());
}

bool ChatWindow::_is_own(const Json& item) const
{
    // An item without a member id is nobody's own, also before the first
    // "joined".
    const Json* cid = find_member(item, "cid");
    return cid && _own.contains(*cid);
}

MessageRow ChatWindow::_make_row(const Json& item) const
{
    MessageRow row;
    if (_is_notice(item)) {
        row.kind = MessageRow::Kind::notice;
        row.text = _text_of(item, "text").value_or(QString());
        return row;
    }
    row.own = _is_own(item);
    if (row.own) {
        row.avatar = _client->avatar();
    } else if (const Json* given = find_member(item, "avatar")) {
        row.avatar = *given;
    }
    row.nickname = _text_of(item, "nickname").value_or(QString());
    const Json* ts = find_member(item, "ts");
    row.time = format_time(ts ? *ts : Json());
    row.text = _text_of(item, "text").value_or(QString());
    if (_picture_of(item))
        row.kind = MessageRow::Kind::picture;
    if (!row.own)
        row.mention = mentions(row.text, _my_nickname.value_or(_client->nickname()), _others);
    return row;
}

quint64 ChatWindow::_render_item(const Json& item, bool scroll)
{
    MessageRow row = _make_row(item);
    if (row.kind == MessageRow::Kind::picture) {
        row.kind = MessageRow::Kind::text;   // an empty bubble unless the picture decodes
        if (const std::string* b64 = _picture_of(item)) {
            auto bytes = std::make_shared<const QByteArray>(
                _decode_base64(QByteArray::fromRawData(b64->data(), static_cast<qsizetype>(b64->size()))));
            if (auto image = _decode_bubble_bytes(*bytes, devicePixelRatioF())) {
                row.kind = MessageRow::Kind::picture;
                row.picture_size = image->deviceIndependentSize().toSize();
                row.bubble_picture = *std::move(image);
                row.picture_bytes = std::move(bytes);
            }
        }
    }
    return page_chat->add_row(std::move(row), scroll);
}

void ChatWindow::clear_messages()
{
    _pictures->cancel_all();
    page_chat->clear_items();
    _shown.clear();
    // Clearing the log does not unsend anything: pending items stay shown.
    _pending.clear();
    for (const Json& item : _client->pending_items())
        _on_pending_added(item);
}

// ---- the user's actions ----

void ChatWindow::_send()
{
    const QString text = trim_text(page_chat->input->toPlainText());
    if (text.isEmpty())
        return;
    _client->send_text(text);
    page_chat->input->clear();
    page_chat->clear_note();
}

void ChatWindow::_pick_image()
{
    const auto path = choose_image_file ? choose_image_file(this) : std::nullopt;
    if (!path || path->isEmpty())
        return;
    const auto encoded = _encode_image(*path);
    if (!encoded) {
        _toast(QStringLiteral("图片过大或无法读取"));
        return;
    }
    _client->send_image(encoded->data_b64,
                        encoded->name.isEmpty() ? QStringLiteral("image") : encoded->name);
    page_chat->clear_note();
}

void ChatWindow::_force_reconnect()
{
    _client->stop();
    _client->start();
}

void ChatWindow::_toast(const QString& text)
{
    page_chat->show_note(text);
    QApplication::processEvents();
}

void ChatWindow::_notify(const Json& msg, bool mention)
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
    if (notify_enabled && tray->exists()) {
        const Json* nickname = find_member(msg, "nickname");
        QString sender = nickname && nickname->is_string() ? QString::fromStdString(nickname->get<std::string>())
                                                          : QString();
        sender = cut_chars(trim_text(sender), MAX_NICKNAME_CHARS);
        if (mention)
            sender += QStringLiteral("（有人@我）");
        if (show_notification)
            show_notification(sender, notification_text(msg));
    }
}

void ChatWindow::_update_attention()
{
    setWindowTitle(attention_title(_room_label, _unread, _mentions));
    tray->set_unread(_unread, _mentions);
}

void ChatWindow::_reset_unread()
{
    if (_unread == 0 && _mentions == 0)
        return;
    _unread = 0;
    _mentions = 0;
    _update_attention();
}

void ChatWindow::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        _reset_unread();
    QWidget::changeEvent(event);
}

void ChatWindow::_on_members(const MemberList& members)
{
    _members = members;
    _members_known = true;
    page_chat->members_btn->setText(QStringLiteral("在线 %1").arg(members.size()));
    page_chat->members_btn->show();
    _refresh_members();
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
    member_panel->set_members(_members, mine);
    QStringList others;
    for (const MemberInfo& m : std::as_const(_members))
        if (!mine || m.cid != *mine)
            others << m.nickname;
    mention_completer->set_nicknames(others);
}

void ChatWindow::_toggle_members()
{
    const bool show = _members_known && !member_panel->isVisible();
    member_panel->setVisible(show);
    page_chat->members_btn->setChecked(show);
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
    tray->set_group(_room_label);
    _update_attention();
    if (on_nickname_changed)
        on_nickname_changed(_client->nickname());
}

void ChatWindow::_exit()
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
    if (!_leave_asked && close_to_tray && tray->exists()) {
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
    tray->hide();
    _client->stop();
    // Leaving forgets the group; what it never got goes with it.
    _client->drop_pending();
    const auto hook = on_exit;
    if (hook)
        hook();
    event->accept();
}

} // namespace quorrin
