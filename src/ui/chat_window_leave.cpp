// ChatWindow: leaving the group. The close button hides into the tray when
// asked to; otherwise leaving is confirmed (and dropping what is still
// unsent) before the client stops and the window closes.

#include "ui/chat_window.h"

#include "network/client.h"
#include "ui/tray.h"

#include <QCloseEvent>

namespace quorrin {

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
