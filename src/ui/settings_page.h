#pragma once

// SettingsPage: the member's avatar, the new-message beep, auto-scrolling
// and clearing the local chat log. Every change is saved to the profile
// at once (read afresh, changed, written back) and applied at once.

#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorrin {

class AvatarPicker;
class ChatClient;

class SettingsPage : public QWidget {
    Q_OBJECT
public:
    // Fills the controls from the profile; writes and sends nothing.
    SettingsPage(ChatClient* client, QWidget* parent);

    void _on_avatar_changed();
    void _on_sound_toggled(bool on);
    void _on_scroll_toggled(bool on);
    void _on_notify_toggled(bool on);
    void _on_close_to_tray_toggled(bool on);
    // Takes the nickname field's text by the start dialog's rules.
    void _on_nickname_edited();
    void _clear_history();

    QLineEdit* set_nickname = nullptr;
    AvatarPicker* set_avatar = nullptr;
    QCheckBox* set_sound = nullptr;
    QCheckBox* set_scroll = nullptr;
    QCheckBox* set_notify = nullptr;
    QCheckBox* set_close_to_tray = nullptr;
    QPushButton* clear_btn = nullptr;
    QLabel* clear_hint = nullptr;

signals:
    // Emitted once the preference has been saved.
    void auto_scroll_changed(bool on);
    void notify_changed(bool on);
    void close_to_tray_changed(bool on);
    // A new nickname, trimmed and cut to 24 characters, saved in the profile.
    void nickname_changed(const QString& nickname);
    // Emitted once the local chat log has been cleared; the window then
    // empties its message area.
    void history_cleared();

private:
    bool _save_setting(const char* key, bool on);

    ChatClient* _client;
};

} // namespace quorrin
