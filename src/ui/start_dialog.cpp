/*
 * Asks for the mode, nickname, avatar and address before a chat begins. The constructor fills the
 * controls from the saved profile and starts in join mode, and later mode changes go through
 * _set_mode too. _on_start checks the input, saves it to the profile and accepts the dialog;
 * get_result then reads the controls. The free functions at the end pick one of this machine's
 * IPv4 addresses to suggest to a host.
 */
#include "ui/start_dialog.h"

#include "config/files.h"
#include "config/recent_hosts.h"
#include "config/text_rules.h"
#include "platform/local_addresses.h"
#include "ui/avatar_picker.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QEvent>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringListModel>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace quorrin {

namespace {

inline constexpr int DIALOG_WIDTH = 380;
inline constexpr int MIN_DIALOG_HEIGHT = 360;

QLabel* _label(const QString& text, const char* object_name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    if (object_name)
        label->setObjectName(QString::fromLatin1(object_name));
    return label;
}

} // namespace

// detect_address holds a callable that starts as detect_host_ip. It is tested before each call, so
// it may also be empty.
StartDialog::StartDialog(QWidget* parent)
    : QDialog(parent)
    , detect_address(detect_host_ip)
    , _mode(ConnMode::join)
{
    setWindowTitle(QStringLiteral("Quorrin"));
    setFixedWidth(DIALOG_WIDTH);

    const Json profile = load_profile();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(14);

    QLabel* title = _label(QStringLiteral("Quorrin"), "app-title", this);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    QLabel* subtitle = _label(QStringLiteral("duduzaz"), "app-subtitle", this);
    subtitle->setAlignment(Qt::AlignCenter);
    column->addWidget(subtitle);

    auto* segments = new QHBoxLayout();
    segments->setSpacing(0);
    _host_btn = new QPushButton(QStringLiteral("创建群聊"), this);
    _client_btn = new QPushButton(QStringLiteral("加入群聊"), this);
    for (QPushButton* button : {_host_btn, _client_btn}) {
        button->setObjectName(QStringLiteral("seg"));
        // Enter in a text box must not trigger a mode button.
        button->setAutoDefault(false);
        segments->addWidget(button);
    }
    connect(_host_btn, &QPushButton::clicked, this, [this] { _set_mode(ConnMode::host); });
    connect(_client_btn, &QPushButton::clicked, this, [this] { _set_mode(ConnMode::join); });
    column->addLayout(segments);

    column->addWidget(_label(QStringLiteral("你的昵称"), nullptr, this));
    _nickname = new QLineEdit(this);
    _nickname->setPlaceholderText(QStringLiteral("例如：小明"));
    // A nickname in the profile that is not text leaves the field empty.
    if (const Json* nickname = find_member(profile, "nickname"); nickname && nickname->is_string())
        _nickname->setText(QString::fromStdString(nickname->get<std::string>()));
    column->addWidget(_nickname);

    column->addWidget(_label(QStringLiteral("你的头像"), nullptr, this));
    _picker = new AvatarPicker(this, 56);
    const Json* avatar = find_member(profile, "avatar");
    _picker->set_value(avatar ? *avatar : Json());
    column->addWidget(_picker);

    _address_label = _label(QString(), nullptr, this);
    column->addWidget(_address_label);
    _address = new QLineEdit(this);
    _address->setPlaceholderText(QStringLiteral("例如：26.1.2.3"));
    // The groups joined before, newest first; shown whole when the field
    // is empty and clicked, narrowed by what is typed.
    _completer = new QCompleter(new QStringListModel(recent_hosts(profile), this), this);
    _completer->setCaseSensitivity(Qt::CaseInsensitive);
    // The list is ordered by recency, not by alphabet, so the completer must not assume a sorted
    // model when it looks for matches.
    _completer->setModelSorting(QCompleter::UnsortedModel);
    _address->setCompleter(_completer);
    _address->installEventFilter(this);
    column->addWidget(_address);

    column->addStretch(1);

    auto* start = new QPushButton(QStringLiteral("开始"), this);
    start->setObjectName(QStringLiteral("primary-btn"));
    // As the default button, it is what Enter in a text box triggers.
    start->setDefault(true);
    connect(start, &QPushButton::clicked, this, &StartDialog::_on_start);
    column->addWidget(start);

    // This has to follow the creation of both mode buttons, the address label and the address
    // field, because _set_mode uses them all. It also gives the label its text before the size is
    // measured below.
    _set_mode(ConnMode::join);

    // The size is fixed from here on: when the picker shows or hides a row,
    // the column shares the same height out anew, the stretch first. Room
    // for the picker's taller row is reserved, or showing it would squeeze
    // the radio buttons together instead.
    ensurePolished();
    // For example, a picker that is 90 high now and 120 in full adds 30; with a size hint of 350
    // the dialog becomes 380 high, above the minimum of 360.
    const int picker_growth = std::max(0, _picker->full_height_hint() - _picker->sizeHint().height());
    setFixedHeight(std::max(MIN_DIALOG_HEIGHT, sizeHint().height() + picker_growth));
}

// Reads the controls at the time of the call and trims the text again, so an address typed with
// spaces around it comes out without them.
Json StartDialog::get_result() const
{
    Json result = Json::object();
    result["mode"] = to_word(_mode);
    result["nickname"] = trim_text(_nickname->text()).toStdString();
    result["host"] = trim_text(_address->text()).toStdString();
    result["avatar"] = _picker->value();
    return result;
}

void StartDialog::set_address(const QString& address)
{
    _address->setText(address);
}

QStringList StartDialog::offered_addresses() const
{
    // model() is the completer's full source list, not the matches for the current prefix, so
    // typing does not shorten the result.
    const auto* model = qobject_cast<const QStringListModel*>(_completer->model());
    return model ? model->stringList() : QStringList();
}

bool StartDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _address && event->type() == QEvent::MouseButtonRelease && _address->text().isEmpty()
        && _completer->model()->rowCount() > 0) {
        // An empty prefix matches every entry. Without the reset, a prefix left from earlier
        // typing would still narrow the popup.
        _completer->setCompletionPrefix(QString());
        _completer->complete();
    }
    // The click is passed on even after the popup opens, so the field still handles it as usual.
    return QDialog::eventFilter(watched, event);
}

void StartDialog::_set_mode(ConnMode mode)
{
    _mode = mode;
    const bool host = mode == ConnMode::host;
    _host_btn->setProperty("active", host);
    _client_btn->setProperty("active", !host);
    for (QPushButton* button : {_host_btn, _client_btn}) {
        // Style rules that depend on a property are not evaluated again when it changes; removing
        // and reapplying the style makes the new "active" value show.
        button->style()->unpolish(button);
        button->style()->polish(button);
        button->update();
    }
    if (host) {
        _address_label->setText(QStringLiteral("你的蓝盾 IP（成员凭此加入）"));
        // An address already in the field is kept; detection only fills an empty one.
        if (trim_text(_address->text()).isEmpty() && detect_address)
            _address->setText(detect_address());
    } else {
        _address_label->setText(QStringLiteral("房主蓝盾 IP"));
    }
}

// A failed check puts the focus on the field concerned and returns, leaving the dialog open with
// nothing saved.
void StartDialog::_on_start()
{
    const QString nickname = trim_text(_nickname->text());
    if (nickname.isEmpty()) {
        _nickname->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (trim_text(_address->text()).isEmpty()) {
        // Joining needs an address from the user, while a host can fall back on the detected one,
        // or on loopback if there is no detector.
        if (_mode != ConnMode::host) {
            _address->setFocus(Qt::OtherFocusReason);
            return;
        }
        _address->setText(detect_address ? detect_address() : QStringLiteral("127.0.0.1"));
    }
    Json profile = load_profile();
    if (!profile.is_object())
        profile = default_profile();
    profile["nickname"] = nickname.toStdString();
    profile["avatar"] = _picker->value();
    // Only joined addresses enter the recent list. This changes the profile in memory, so it must
    // come before the save.
    if (_mode != ConnMode::host)
        remember_host(profile, _address->text());
    if (!save_profile(profile))
        return;   // stays open; nothing the user could act on is shown
    accept();
}

// Ranks by kind first and by list position second. Given a 10. address followed by a 26. one, the
// first loop returns the 26. address although it comes later.
QString choose_host_ip(const QStringList& sorted_ips)
{
    for (const QString& ip : sorted_ips) {
        if (ip.startsWith(QLatin1String("26.")) || ip.startsWith(QLatin1String("27.")))
            return ip;
    }
    // Each prefix ends in a dot, so "10." does not match an address starting with 100. The 172
    // block is private only from 16 to 31, which no single prefix can express.
    static constexpr std::array<const char*, 18> PRIVATE_PREFIXES = {
        "192.168.", "10.",     "172.16.", "172.17.", "172.18.", "172.19.",
        "172.20.",  "172.21.", "172.22.", "172.23.", "172.24.", "172.25.",
        "172.26.",  "172.27.", "172.28.", "172.29.", "172.30.", "172.31.",
    };
    // Addresses form the outer loop, so their order decides and not the table's: a 10. address
    // listed before a 192.168. one wins.
    for (const QString& ip : sorted_ips) {
        for (const char* prefix : PRIVATE_PREFIXES) {
            if (ip.startsWith(QLatin1String(prefix)))
                return ip;
        }
    }
    // With no match the first address is used, whatever its kind; loopback is returned only for an
    // empty list.
    return sorted_ips.isEmpty() ? QStringLiteral("127.0.0.1") : sorted_ips.first();
}

QStringList _local_ips()
{
    return net::local_ipv4_addresses();
}

QString detect_host_ip()
{
    return choose_host_ip(_local_ips());
}

} // namespace quorrin
