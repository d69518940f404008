#include "ui/chat_window.h"

#include "config/constants.h"
#include "config/files.h"
#include "config/text_rules.h"
#include "network/client.h"
#include "ui/chat_page.h"
#include "ui/image_codec.h"
#include "ui/nav_rail.h"
#include "ui/settings_page.h"
#include "ui/side_pages.h"
#include "ui/tone.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextEdit>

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
    : QWidget(parent), _client(client), _join_address(join_address)
{
    qRegisterMetaType<quorrin::Json>();

    const Json profile = load_profile();
    auto_scroll = profile_setting(profile, "auto_scroll");
    _client->sound_enabled = profile_setting(profile, "sound");

    setWindowTitle(QStringLiteral("Quorrin · ") + room_label);
    resize(860, 680);
    nav_expanded = true;

    _tone = new TonePlayer(this);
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

    _wire_signals();
    nav = new NavRail(this);
    _build_stack();
    _select_page(0);
}

ChatWindow::~ChatWindow() = default;

void ChatWindow::_wire_signals()
{
    connect(_client, &ChatClient::joined, this, &ChatWindow::_on_joined);
    connect(_client, &ChatClient::history_received, this, &ChatWindow::_on_history);
    connect(_client, &ChatClient::message_received, this, &ChatWindow::_on_message);
    connect(_client, &ChatClient::system_received, this, &ChatWindow::_on_system);
    connect(_client, &ChatClient::status_changed, this, &ChatWindow::_on_status);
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
    stack->addWidget(page_chat);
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

    // Each picture is decoded once, straight to bubble size, all of them
    // together on every core before any widget is built.
    std::vector<std::string_view> texts;
    std::vector<size_t> with_picture;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (const std::string* b64 = _picture_of(*rows[i])) {
            texts.emplace_back(*b64);
            with_picture.push_back(i);
        }
    }
    std::vector<std::optional<QImage>> decoded = _decode_bubble_images(texts);
    std::vector<std::optional<QImage>> pictures(rows.size());
    for (size_t k = 0; k < with_picture.size(); ++k)
        pictures[with_picture[k]] = std::move(decoded[k]);

    page_chat->msg_container->setUpdatesEnabled(false);
    for (size_t i = 0; i < rows.size(); ++i)
        _render_item(*rows[i], false, &pictures[i]);
    for (const Json* row : rows)
        if (const auto key = _item_key(*row))
            _shown.insert(*key);
    page_chat->msg_container->setUpdatesEnabled(true);
    if (auto_scroll)
        page_chat->scroll_to_end();
}

void ChatWindow::_on_message(const Json& msg)
{
    // The same message may come by broadcast and in a history; show it once.
    const auto key = _item_key(msg);
    if (key && _shown.count(*key))
        return;
    _render_item(msg, auto_scroll);
    if (key)
        _shown.insert(*key);
    if (!_is_own(msg))
        _notify();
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
    return _my_cid && cid && !cid->is_null() && *cid == *_my_cid;
}

void ChatWindow::_render_item(const Json& item, bool scroll, const std::optional<QImage>* picture)
{
    if (_is(item, "kind", KIND_SYSTEM) || _is(item, "type", "system")) {
        page_chat->add_widget(new SystemNotice(_text_of(item, "text").value_or(QString()), page_chat->msg_container),
                              scroll);
        return;
    }
    const bool own = _is_own(item);
    Json avatar;
    if (own) {
        avatar = _client->avatar();
    } else if (const Json* given = find_member(item, "avatar")) {
        avatar = *given;
    }
    std::optional<QPixmap> pixmap;
    if (picture) {
        if (*picture)
            pixmap = QPixmap::fromImage(**picture);
    } else if (const std::string* b64 = _picture_of(item)) {
        if (const auto image = _decode_bubble_image(*b64))
            pixmap = QPixmap::fromImage(*image);
    }
    const Json* ts = find_member(item, "ts");
    page_chat->add_widget(new MessageBubble(_text_of(item, "nickname").value_or(QString()),
                                            ts ? *ts : Json(), own, _text_of(item, "text"), pixmap,
                                            avatar, 36, page_chat->msg_container),
                          scroll);
}

void ChatWindow::clear_messages()
{
    page_chat->clear_items();
    _shown.clear();
}

// ---- the user's actions ----

void ChatWindow::_send()
{
    const QString text = trim_text(page_chat->input->toPlainText());
    if (text.isEmpty())
        return;
    _client->send_text(text);
    page_chat->input->clear();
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
}

void ChatWindow::_force_reconnect()
{
    _client->stop();
    _client->start();
}

void ChatWindow::_toast(const QString& text)
{
    page_chat->status_label->setText(text);
    QApplication::processEvents();
}

void ChatWindow::_notify()
{
    if (_client->sound_enabled && play_tone)
        play_tone();
    QApplication::alert(this, 1000);
}

void ChatWindow::_exit()
{
    close();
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
    _asking = true;
    const bool yes = confirm_leave && confirm_leave(this);
    _asking = false;
    if (!yes) {
        event->ignore();
        return;
    }
    _closed = true;
    _client->stop();
    const auto hook = on_exit;
    if (hook)
        hook();
    event->accept();
}

} // namespace quorrin
