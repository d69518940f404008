#pragma once

// ChatWindow: the main window while the user is in a group: the navigation
// rail, the conversation page and the side pages.

#include "config/own_ids.h"
#include "network/member_list.h"
#include "protocol/json.h"
#include "protocol/messages.h"
#include "ui/image_codec.h"

#include <QPixmap>
#include <QStringList>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QStackedWidget;
class QTimer;

namespace quorrin {

class ChatClient;
class ChatPage;
class ChatSearch;
class GroupTray;
class MemberPanel;
class MentionCompleter;
struct MessageRow;
struct TextMatch;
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
    void leave();

    bool auto_scroll = true;
    bool nav_expanded = true;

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
    void reset_unread();
    void toggle_members();

    ChatClient* client() const { return _client; }
    const std::optional<Json>& my_cid() const { return _my_cid; }
    const std::optional<QString>& join_address() const { return _join_address; }
    // History pictures whose bubbles still wait for their pixels.
    std::size_t pictures_pending() const;

    // Handlers of the client's signals.
    void on_joined(const Json& msg);
    void on_history(const SharedChatItems& items);
    void on_message(const ChatItem& item);
    // Live messages, oldest first: added to the area in one go.
    void on_messages(const std::vector<ChatItem>& items);
    void on_system(const ChatItem& item);
    void on_status(ConnStatus status);
    // Bubbles of sent items that the group has not confirmed yet.
    std::size_t pending_bubbles() const { return _pending.size(); }
    // Whether the message area's row `row_id` is such a bubble.
    bool is_pending_row(quint64 row_id) const;

    void select_page(int idx);

    // Ctrl+F or the top bar's search button: the search field over the
    // conversation; closing it removes the highlights.
    void open_search();
    ChatSearch* search() const { return _search; }

    // The host's answer to a request for what came before the oldest row
    // shown: the rows, oldest first, added above the view.
    void on_older(const std::vector<ChatItem>& items);
    // Asks the host, once at a time, for the messages before the oldest
    // shown; reaching the top of the view calls it.
    void ask_older();
    // Sends the request for the rows before `before_id` to the host.
    std::function<void(std::int64_t before_id)> request_older;
    // How long an answer may take before the host is taken to ignore it.
    int older_wait_ms = 3000;
    bool older_in_flight() const { return _older_asked; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Picture files dropped anywhere on the window go where the input box
    // puts them.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Children, found by tests through their object names ("chat-stack",
    // "chat-page", "nav", "settings-page", "member-panel",
    // "mention-completer", "group-tray").
    QStackedWidget* _stack = nullptr;
    ChatPage* _page_chat = nullptr;
    NavRail* _nav = nullptr;
    SettingsPage* _page_settings = nullptr;
    MemberPanel* _member_panel = nullptr;
    MentionCompleter* _mention_completer = nullptr;   // "@" in the input box
    GroupTray* _tray = nullptr;

    void _on_members(const MemberList& members);
    void _show_from_tray();
    void _on_pending_added(qulonglong outbox_id, const ChatItem& item);
    void _on_pending_delivered(qulonglong id);
    void _on_log_failed();
    void _send();
    void _pick_image();
    void _force_reconnect();
    // One line on the conversation page's note.
    void _toast(const QString& text);
    void _toggle_nav();
    void _wire_signals();
    void _build_stack();
    // The row that shows the item; a picture row without its pixels yet.
    MessageRow _make_row(const ChatItem& item) const;
    // Shows one item, decoding its picture; returns its row's id.
    quint64 _render_item(const ChatItem& item, bool scroll);
    // The row made a picture row with the item's picture at bubble size,
    // or an empty text bubble when it does not decode.
    void _picture_into(MessageRow& row, const ChatItem& item);
    // The steps of drawing a history.
    std::vector<const ChatItem*> _not_shown(const std::vector<ChatItem>& items) const;
    std::vector<std::optional<PictureHead>> _picture_heads(const std::vector<const ChatItem*>& rows) const;
    // Which rows the first paint can show.
    std::vector<bool> _first_screen(const std::vector<const ChatItem*>& rows,
                                    const std::vector<std::optional<PictureHead>>& heads) const;
    // The rows of a history or an older page. The pictures of the rows in
    // `now` (the first screen's, and those whose heads came with their
    // pixels) are being made ready by the loader's workers; the rest get
    // their pixels after they are shown.
    struct BuiltRows {
        std::vector<MessageRow> rows;
        std::vector<std::size_t> now;
        std::vector<bool> now_decoded;   // whether the pixels of `now[k]` are decoded, not only its file
        std::vector<std::size_t> later;
        std::vector<std::string_view> later_texts;   // of the items being built, kept by `owner`
        std::shared_ptr<const void> owner;
    };
    // Builds the rows of `items`, which `owner` keeps alive, and starts
    // making ready the pictures of BuiltRows::now.
    BuiltRows _build_rows(const std::vector<const ChatItem*>& items, std::shared_ptr<const void> owner);
    void _start_pictures(const std::vector<const ChatItem*>& rows,
                         const std::vector<std::optional<PictureHead>>& heads, BuiltRows& built);
    // Once the rows are shown with `ids`: puts in the pictures made ready
    // meanwhile, before the first paint, and hands the `later` ones to the
    // loader, nearest to the end first.
    void _fill_pictures(const BuiltRows& built, const std::vector<quint64>& ids);
    void _notify(const ChatItem& item, bool mention);
    void _update_attention();
    void _refresh_members();
    void _forget_members();
    void _refresh_others();
    void _rename(const QString& nickname);
    bool _is_own(const ChatItem& item) const;

    // Shows older items above everything, leaving out those shown already,
    // and keeps what is in sight in place; returns the ids of the rows
    // added, in order. `owner` keeps the items alive.
    std::vector<quint64> _prepend_items(const std::vector<const ChatItem*>& items, std::shared_ptr<const void> owner);
    // The row that shows a search match, and the same after loading it,
    // and what is missing between it and the rows shown, from the log.
    std::optional<quint64> _shown_match(const TextMatch& match) const;
    std::optional<quint64> _load_match(const TextMatch& match);
    void _close_search();
    // No older rows: said once, not asked again until something new comes.
    void _no_older();
    // Remembers the smallest host id among the messages in `items`.
    void _note_host_ids(const std::vector<const ChatItem*>& items);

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
    // Each key maps to the row that shows it.
    std::map<std::pair<double, double>, quint64> _shown;
    // Where reading the member's log for older rows goes on: the log rows
    // from this id up have been seen.
    std::int64_t _log_cursor = INT64_MAX;
    ChatSearch* _search = nullptr;
    // The smallest id the host gave a message shown, and the request for
    // the rows before it.
    std::optional<std::int64_t> _oldest_id;
    bool _older_asked = false;
    std::int64_t _asked_before = 0;
    bool _older_done = false;   // the host has nothing older, or does not answer
    QTimer* _older_wait = nullptr;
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
