// ChatWindow: what is unread, shown in the title and the tray until the
// window becomes active, and opening the window from the tray.

#include "ui/chat_window.h"

#include "config/text_rules.h"
#include "ui/tray.h"

#include <QEvent>

namespace quorrin {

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

void ChatWindow::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        reset_unread();
    QWidget::changeEvent(event);
}

void ChatWindow::_show_from_tray()
{
    showNormal();
    raise();
    activateWindow();
}

} // namespace quorrin
