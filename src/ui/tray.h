#pragma once

// GroupTray: the tray icon while the user is in a group, where the desktop
// has a tray: the unread count drawn on the icon and in its tooltip, the
// new-message balloon, and a menu to open the window or leave the group.
// Also the texts that the window's title and the balloon show.

#include "protocol/messages.h"

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPixmap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QSystemTrayIcon;

namespace quorrin {

// Whether the desktop has a tray (QSystemTrayIcon::isSystemTrayAvailable),
// unless a test decided otherwise.
bool tray_available();
// Tests: pretend there is (true) or is not (false) a tray; nullopt asks
// the platform again.
void set_tray_available_override(std::optional<bool> available);

// "(N) Quorrin · {label}", with "[有人@我] " (and the count from two on)
// before it while mentions wait; the plain title without unread.
QString attention_title(const QString& room_label, int unread, int mentions);
// The group on the first line, then "N 条未读" (and "M 条@我").
QString tray_tooltip(const QString& group, int unread, int mentions);
// The balloon's body for a "message": the first line of its text, or
// "[图片]" for a picture; plain text of at most 100 characters.
QString notification_text(const ChatItem& item);
// The program's icon with the unread count drawn on it as a badge.
QPixmap badge_pixmap(int unread, int size = 64);

class GroupTray : public QObject {
    Q_OBJECT
public:
    // A tray icon only where tray_available(); otherwise nothing shows and
    // every call does nothing.
    GroupTray(const QString& group, QObject* parent);
    ~GroupTray() override;

    bool exists() const { return _icon != nullptr; }
    void set_group(const QString& group);   // after a change of nickname
    void set_unread(int unread, int mentions);
    void show_message(const QString& title, const QString& body);
    void hide();

    QSystemTrayIcon* icon() const { return _icon; }
    QMenu* menu() const { return _menu.get(); }

signals:
    void open_requested();    // "打开", or a click on the icon
    void leave_requested();   // "退出群聊"

private:
    QString _group;
    int _unread = 0;
    int _mentions = 0;
    QSystemTrayIcon* _icon = nullptr;
    std::unique_ptr<QMenu> _menu;   // a context menu has no parent of its own
};

} // namespace quorrin
