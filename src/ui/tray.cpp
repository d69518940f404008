#include "ui/tray.h"

#include "config/constants.h"
#include "config/text_rules.h"

#include <QAction>
#include <QFont>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QSystemTrayIcon>

namespace quorrin {

namespace {

inline constexpr int NOTIFICATION_CHARS = 100;

std::optional<bool>& _override()
{
    static std::optional<bool> value;
    return value;
}

QString _qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

bool tray_available()
{
    if (_override())
        return *_override();
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void set_tray_available_override(std::optional<bool> available)
{
    _override() = available;
}

QString attention_title(const QString& room_label, int unread, int mentions)
{
    QString title = QStringLiteral("Quorrin · ") + room_label;
    if (mentions > 0)
        title.prepend(mentions > 1 ? QStringLiteral("[有人@我 ×%1] ").arg(mentions) : QStringLiteral("[有人@我] "));
    if (unread > 0)
        title.prepend(QStringLiteral("(%1) ").arg(unread));
    return title;
}

QString tray_tooltip(const QString& group, int unread, int mentions)
{
    QString tip = QStringLiteral("Quorrin · ") + group + QLatin1Char('\n')
                  + QStringLiteral("%1 条未读").arg(unread);
    if (mentions > 0)
        tip += QStringLiteral("，%1 条@我").arg(mentions);
    return tip;
}

QString notification_text(const ChatItem& item)
{
    if (item.is_picture())
        return QStringLiteral("[图片]");
    QString text = trim_text(QString::fromStdString(item.text.value_or(std::string())));
    const qsizetype line_end = text.indexOf(QRegularExpression(QStringLiteral("[\\r\\n\\x{2028}\\x{2029}\\x{85}]")));
    if (line_end >= 0)
        text.truncate(line_end);
    // Plain text: controls would show as boxes or be taken as markup by
    // some desktops' balloons.
    QString plain;
    plain.reserve(text.size());
    for (const QChar c : std::as_const(text))
        plain += (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) ? QChar(u' ') : c;
    return cut_chars(trim_text(plain), NOTIFICATION_CHARS);
}

QPixmap badge_pixmap(int unread, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The program's mark: a blue speech bubble.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromString(_qs(palette::PRIMARY)));
    const qreal m = size * 0.06;
    painter.drawRoundedRect(QRectF(m, m, size - 2 * m, size * 0.72), size * 0.18, size * 0.18);
    QPainterPath tail;
    tail.moveTo(size * 0.22, size * 0.70);
    tail.lineTo(size * 0.20, size * 0.94);
    tail.lineTo(size * 0.46, size * 0.72);
    painter.drawPath(tail);
    QFont font;
    font.setBold(true);
    font.setPixelSize(std::max(1, int(size * 0.42)));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(m, m, size - 2 * m, size * 0.72), Qt::AlignCenter, QStringLiteral("Q"));
    if (unread > 0) {
        const QString count = unread > 99 ? QStringLiteral("99+") : QString::number(unread);
        const qreal d = size * 0.56;
        const QRectF badge(size - d, 0, d, d);
        painter.setBrush(QColor::fromString(_qs(palette::DANGER)));
        painter.setPen(QPen(Qt::white, std::max(1.0, size * 0.04)));
        painter.drawEllipse(badge);
        font.setPixelSize(std::max(1, int(d * (count.size() > 2 ? 0.40 : count.size() > 1 ? 0.50 : 0.62))));
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(badge, Qt::AlignCenter, count);
    }
    painter.end();
    return pixmap;
}

GroupTray::GroupTray(const QString& group, QObject* parent) : QObject(parent), _group(group)
{
    if (!tray_available())
        return;
    _icon = new QSystemTrayIcon(this);
    _menu = std::make_unique<QMenu>();
    QAction* open = _menu->addAction(QStringLiteral("打开"));
    QAction* leave = _menu->addAction(QStringLiteral("退出群聊"));
    connect(open, &QAction::triggered, this, &GroupTray::open_requested);
    connect(leave, &QAction::triggered, this, &GroupTray::leave_requested);
    connect(_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            emit open_requested();
    });
    _icon->setContextMenu(_menu.get());
    set_unread(0, 0);
    _icon->show();
}

GroupTray::~GroupTray() = default;

void GroupTray::set_group(const QString& group)
{
    _group = group;
    set_unread(_unread, _mentions);
}

void GroupTray::set_unread(int unread, int mentions)
{
    _unread = unread;
    _mentions = mentions;
    if (!_icon)
        return;
    _icon->setIcon(QIcon(badge_pixmap(unread)));
    _icon->setToolTip(tray_tooltip(_group, unread, mentions));
}

void GroupTray::show_message(const QString& title, const QString& body)
{
    if (_icon)
        _icon->showMessage(title, body, QSystemTrayIcon::Information, 5000);
}

void GroupTray::hide()
{
    if (_icon)
        _icon->hide();
}

} // namespace quorrin
