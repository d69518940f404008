#pragma once

// ChatWindow: the main window while the user is in a group: the navigation
// rail, the conversation page and the side pages.

#include "protocol/json.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QStackedWidget;

namespace quorrin {

class ChatClient;

class ChatWindow : public QWidget {
    Q_OBJECT
public:
    // `client` is not started yet and must outlive the window.
    ChatWindow(ChatClient* client, const QString& room_label,
               const std::optional<QString>& join_address = std::nullopt,
               QWidget* parent = nullptr);
    ~ChatWindow() override;

    // Run once when the user confirmed leaving, after the client stopped
    // and before the window closes.
    std::function<void()> on_exit = [] {};

    void clear_messages();
    void _exit();

    bool auto_scroll = true;
    bool nav_expanded = true;
    QStackedWidget* stack = nullptr;

    // Seams replaced by tests: the leave question, the picture file dialog,
    // the new-message tone.
    std::function<bool(QWidget* parent)> confirm_leave;
    std::function<std::optional<QString>(QWidget* parent)> choose_image_file;
    std::function<void()> play_tone;
};

} // namespace quorrin
