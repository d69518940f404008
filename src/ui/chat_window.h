#pragma once

// ChatWindow: the main window while the user is in a group: the navigation
// rail, the conversation page and the side pages.

#include "config/own_ids.h"
#include "network/member_list.h"
#include "protocol/json.h"

#include <QPixmap>
#include <QStringList>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

class QCloseEvent;
class QStackedWidget;

namespace quorrin {

class ChatClient;
class ChatPage;
class GroupTray;
class MemberPanel;
class MentionCompleter;
struct MessageRow;
class NavRail;
class PictureLoader;
class SettingsPage;
class TonePlayer;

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
    // Run after the user changed the nickname on the settings page.
    std::function<void(const QString& nickname)> on_nickname_changed = [](const QString&) {};

    void clear_messages();
    void _exit();

    bool auto_scroll = true;
    bool nav_expanded = true;
    QStackedWidget* stack = nullptr;

    // Seams replaced by tests: the leave question, the picture file dialog,
    // the new-message tone.
    std::function<bool(QWidget* parent)> confirm_leave;
    // Asked after a confirmed leave while `count` sent items still wait
    // for the group: true drops them.
    std::function<bool(QWidget* parent, std::size_t count)> confirm_drop_pending;
    std::function<std::optional<QString>(QWidget* parent)> choose_image_file;
    std::function<void()> play_tone;
    // Whether the user is looking at the window; unread counts grow only
    // while not. Tests replace it.
    std::function<bool()> window_active;
    // Shows the new-message balloon (the tray's); tests record it.
    std::function<void(const QString& title, const QString& body)> show_notification;

    // Preferences kept on the window; the settings page changes them.
    bool notify_enabled = true;   // the tray balloon for new messages
    bool close_to_tray = false;   // the close button hides into the tray

    int unread() const { return _unread; }
    int unread_mentions() const { return _mentions; }
    const MemberList& members() const { return _members; }
    // Since the last time the window became active.
    void _reset_unread();
    void _on_members(const MemberList& members);
    void _toggle_members();
    void _show_from_tray();

    ChatClient* client() const { return _client; }
    const std::optional<Json>& my_cid() const { return _my_cid; }
    const std::optional<QString>& join_address() const { return _join_address; }
    // History pictures whose bubbles still wait for their pixels.
    std::size_t pictures_pending() const;

    // Handlers of the client's signals.
    void _on_joined(const Json& msg);
    void _on_history(const Json& items);
    void _on_message(const Json& msg);
    void _on_system(const Json& msg);
    void _on_status(const QString& status);
    void _on_pending_added(const Json& item);
    void _on_pending_delivered(qulonglong id);
    void _on_log_failed();
    // Bubbles of sent items that the group has not confirmed yet.
    std::size_t pending_bubbles() const { return _pending.size(); }
    // Whether the message area's row `row_id` is such a bubble.
    bool is_pending_row(quint64 row_id) const;

    void _send();
    void _pick_image();
    void _force_reconnect();
    void _toast(const QString& text);
    void _select_page(int idx);
    void _toggle_nav();

    ChatPage* page_chat = nullptr;
    NavRail* nav = nullptr;
    SettingsPage* page_settings = nullptr;
    MemberPanel* member_panel = nullptr;
    MentionCompleter* mention_completer = nullptr;   // "@" in the input box
    GroupTray* tray = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _wire_signals();
    void _build_stack();
    // The row that shows the item, without its picture's pixels.
    MessageRow _make_row(const Json& item) const;
    // Shows one item, decoding its picture; returns its row's id.
    quint64 _render_item(const Json& item, bool scroll);
    void _notify(const Json& msg, bool mention);
    void _update_attention();
    void _refresh_members();
    void _refresh_others();
    void _rename(const QString& nickname);
    bool _is_own(const Json& item) const;
    // The (member id, time stamp) that identifies a stored message, or
    // nullopt for items without both.
    static std::optional<std::pair<double, double>> _item_key(const Json& item);

    // Keeps the bubbles of pending items below everything else.
    void _move_pending_to_end();

    ChatClient* _client;
    std::optional<Json> _my_cid;
    OwnIds _own;   // every id this member sent with, where the host keeps them apart
    // The row of each pending outbox item, by its id, oldest first.
    std::map<qulonglong, quint64> _pending;
    std::optional<QString> _join_address;
    bool _conn_hint_shown = false;
    // Messages the message area shows, so that a history after a
    // reconnection adds only what is new.
    std::set<std::pair<double, double>> _shown;
    TonePlayer* _tone = nullptr;
    // Decodes the history pictures that the first paint does not show.
    PictureLoader* _pictures = nullptr;
    bool _asking = false;   // the leave question is open
    bool _closed = false;   // leaving was confirmed
    bool _leave_asked = false;   // the rail's or the tray's "退出群聊", not the close button
    QString _room_label;
    std::optional<QString> _my_nickname;   // as the server settled it at the latest "joined"
    MemberList _members;
    // The other members' nicknames, for telling mentions of this member
    // apart from mentions of a longer name.
    QStringList _others;
    bool _members_known = false;   // the host sends member lists
    int _unread = 0;
    int _mentions = 0;
};

} // namespace quorrin
