#pragma once

// The program's flow: after the splash, go back into the remembered group
// or ask with the start dialog; open a group as its host or as a member;
// after leaving, ask again. The flow keeps what a run needs alive: every
// started server until the process ends, each group's window and client
// until the group was left and its window has closed.

#include "config/constants.h"
#include "protocol/json.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QApplication;

namespace quorrin {

class ChatWindow;

// What open_chat derives from its arguments.
struct GroupPlan {
    bool host_mode = false;             // a server of our own on 0.0.0.0
    QString connect_host;               // where the member connects
    QString log_key;                    // key of the member's own chat log
    QString log_file;                   // its file name in the data folder
    std::optional<QString> join_address;   // shown for sharing, host mode only
    QString room_label;                 // "{nickname}@{connect_host}:{port}"
    int port = DEFAULT_PORT;
};
GroupPlan plan_group(const QString& nickname, const QString& mode, const QString& host, int port);

// The group a session file remembers, or nullopt. Members of other types
// than the program writes ("mode"/"host" not text, "port" not an integer
// in 1..65535) mean no remembered group.
struct RememberedGroup {
    QString nickname;
    QString mode;
    QString host;
    int port = DEFAULT_PORT;
};
std::optional<RememberedGroup> remembered_group(const Json& session);

// {"in_group": true, "mode", "nickname", "host", "port": DEFAULT_PORT}
// from an accepted start dialog's result.
Json session_for(const Json& result);

// The address the start dialog shows after the group of `session` was
// left: the host's address of a group the user joined; empty otherwise.
QString left_group_address(const Json& session);

// The profile's avatar as every avatar reader reads it.
Json profile_avatar(const Json& profile);

// Asks the user for a group: the start dialog, with `error_line` (when not
// empty) shown over it in a message box. The result when accepted.
using AskForGroup = std::function<std::optional<Json>(const QString& error_line)>;

class GroupKeeper;

// The flow of one program run, owned by main.
class GroupFlow {
public:
    explicit GroupFlow(QApplication& app);
    // Releases every window and then its client, and drops the handles of
    // the servers (their workers go on until the process ends).
    ~GroupFlow();
    GroupFlow(const GroupFlow&) = delete;
    GroupFlow& operator=(const GroupFlow&) = delete;

    // Run once per start when the splash has finished.
    void enter();

    // Opens one group and returns once its window is shown. `avatar` null
    // joins with DEFAULT_AVATAR. False, with one line for the user in
    // `error`, when a chat log (or its folder) cannot be opened; nothing
    // is shown then.
    bool open_chat(const QString& nickname, const QString& mode, const QString& host, int port,
                   const Json& avatar = nullptr, QString* error = nullptr);

    // Replaces the start dialog (tests); an empty function restores it.
    void set_ask_for_group(AskForGroup ask);
    // Called with every window this flow opens, before it is shown: tests
    // replace the window's questions there, so that no modal dialog opens
    // in a window they never got hold of. Empty: the windows keep theirs.
    void set_window_setup(std::function<void(ChatWindow&)> setup);
    // Port of the groups chosen in the start dialog: DEFAULT_PORT. Tests
    // point it at a loopback listener of their own, so that they never
    // reach a real group running on this machine.
    void set_new_group_port(int port);

    // Windows of the groups the user is in now (not yet left).
    QList<ChatWindow*> open_windows() const;
    // Servers this run started and keeps running.
    int running_server_count() const;
    // What the destructor does, earlier (tests, between cases).
    void release_groups();

private:
    // The chat window's exit hook: runs inside the window's closeEvent,
    // after its client stopped; the window finishes closing after it
    // returns.
    void _on_group_left(ChatWindow* win);
    // Asks until a group is open or the user declines; declining quits.
    void _ask_and_open(QString error_line);
    std::optional<Json> _ask_for_group(const QString& error_line);
    GroupKeeper& _keeper();

    QApplication& _app;
    std::unique_ptr<GroupKeeper> _groups;   // the servers and windows of this run
    int _new_group_port = DEFAULT_PORT;
    AskForGroup _ask;
    std::function<void(ChatWindow&)> _window_setup;
    QString _address_to_offer;   // of the group just left, for the next start dialog
};

} // namespace quorrin
