#include "app/flow.h"

#include "config/files.h"
#include "network/client.h"
#include "network/server.h"
#include "platform/worker_set.h"
#include "ui/avatar.h"
#include "ui/chat_window.h"
#include "ui/start_dialog.h"

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include <utility>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorrin {

namespace {

QString json_text(const Json* value)
{
    if (!value || !value->is_string())
        return {};
    return QString::fromStdString(value->get<std::string>());
}

} // namespace

// One group the user entered: its window and the client the window shows.
// The client is declared first so that it outlives the window.
class GroupHolder : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    std::unique_ptr<ChatClient> client;
    std::unique_ptr<ChatWindow> window;
    bool left = false;

    ~GroupHolder() override { window.reset(); }
};

// Lives under the application object: the servers of this run and the
// groups whose windows exist.
class GroupKeeper : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The workers of every client of this run (receiving, writing the
    // log). A group left goes at once, however long its workers still
    // need to end (a connect attempt, a write of the log); they are joined
    // here, last.
    std::shared_ptr<platform::WorkerSet> client_workers = std::make_shared<platform::WorkerSet>();
    std::vector<std::unique_ptr<ChatServer>> servers;

    ~GroupKeeper() override
    {
        // Windows and clients first (child objects), then the servers.
        const QList<GroupHolder*> holders = findChildren<GroupHolder*>(Qt::FindDirectChildrenOnly);
        for (GroupHolder* holder : holders)
            std::unique_ptr<GroupHolder>(holder).reset();
        servers.clear();
    }
};

namespace {

std::optional<Json> run_start_dialog(const QString& error_line, QString& address_to_offer)
{
    StartDialog dialog;
    if (!address_to_offer.isEmpty())
        dialog.set_address(std::exchange(address_to_offer, QString()));
    if (!error_line.isEmpty()) {
        // Over the dialog, so that a window stays on screen while the
        // message is read and the user is back where a group is chosen.
        dialog.show();
        QMessageBox::warning(&dialog, QStringLiteral("Quorrin"), error_line);
    }
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.get_result();
}

} // namespace

GroupFlow::GroupFlow(QApplication& app) : _app(app) {}

GroupFlow::~GroupFlow()
{
    release_groups();
}

GroupKeeper& GroupFlow::_keeper()
{
    if (!_groups)
        _groups = std::make_unique<GroupKeeper>();
    return *_groups;
}

std::optional<Json> GroupFlow::_ask_for_group(const QString& error_line)
{
    if (_ask)
        return _ask(error_line);
    return run_start_dialog(error_line, _address_to_offer);
}

// Asks until a group is open or the user declines; declining quits.
void GroupFlow::_ask_and_open(QString error_line)
{
    for (;;) {
        std::optional<Json> result = _ask_for_group(error_line);
        if (!result || !result->is_object()) {
            _app.quit();
            return;
        }
        error_line.clear();
        Json session = session_for(*result);
        session["port"] = _new_group_port;
        if (!save_session(session, &error_line))
            continue;
        const Json* avatar = find_member(*result, "avatar");
        if (open_chat(json_text(find_member(*result, "nickname")),
                      json_text(find_member(*result, "mode")),
                      json_text(find_member(*result, "host")), _new_group_port,
                      avatar ? *avatar : Json(), &error_line))
            return;
        // Not in a group after all: the next start must not resume it.
        clear_session();
    }
}


GroupPlan plan_group(const QString& nickname, const QString& mode, const QString& host, int port)
{
    GroupPlan plan;
    plan.port = port;
    const std::optional<ConnMode> conn_mode = conn_mode_from_word(mode.toStdString());
    plan.host_mode = conn_mode == ConnMode::host;
    // A word the program does not write joins `host` but keeps its log
    // under this copy's own name, as it always has.
    const bool joined = conn_mode == ConnMode::join;
    if (plan.host_mode) {
        plan.connect_host = QStringLiteral("127.0.0.1");
        plan.log_key = QStringLiteral("host_self");
        plan.join_address = (host.isEmpty() ? QStringLiteral("127.0.0.1") : host)
                            + QLatin1Char(':') + QString::number(port);
    } else {
        plan.connect_host = host;
        plan.log_key = joined ? host : QStringLiteral("host_self");
    }
    // A typed address never shares a file with this copy's own logs.
    plan.log_file = joined ? joined_db_file_name(plan.log_key) : chat_db_file_name(plan.log_key);
    plan.room_label = nickname + QLatin1Char('@') + plan.connect_host + QLatin1Char(':')
                      + QString::number(port);
    return plan;
}

std::optional<RememberedGroup> remembered_group(const Json& session)
{
    if (!is_truthy(find_member(session, "in_group")))
        return std::nullopt;
    const Json* nickname = find_member(session, "nickname");
    if (!nickname || !nickname->is_string() || nickname->get<std::string>().empty())
        return std::nullopt;

    RememberedGroup group;
    group.nickname = json_text(nickname);

    const Json* mode = find_member(session, "mode");
    if (mode && !mode->is_string())
        return std::nullopt;
    group.mode = mode ? json_text(mode) : QString::fromLatin1(to_word(ConnMode::join));

    const Json* host = find_member(session, "host");
    if (host && !host->is_string())
        return std::nullopt;
    group.host = host ? json_text(host) : QStringLiteral("127.0.0.1");

    if (const Json* port = find_member(session, "port")) {
        if (port->is_number_unsigned()) {
            const auto value = port->get<std::uint64_t>();
            if (value < 1 || value > 65535)
                return std::nullopt;
            group.port = static_cast<int>(value);
        } else if (port->is_number_integer()) {
            const auto value = port->get<std::int64_t>();
            if (value < 1 || value > 65535)
                return std::nullopt;
            group.port = static_cast<int>(value);
        } else {
            return std::nullopt;
        }
    }
    return group;
}

Json session_for(const Json& result)
{
    auto member = [&result](std::string_view key) {
        const Json* value = find_member(result, key);
        return value ? *value : Json("");
    };
    Json session = Json::object();
    session["in_group"] = true;
    session["mode"] = member("mode");
    session["nickname"] = member("nickname");
    session["host"] = member("host");
    session["port"] = DEFAULT_PORT;
    return session;
}

Json profile_avatar(const Json& profile)
{
    const Json* avatar = find_member(profile, "avatar");
    return Avatar::from_json(avatar ? *avatar : Json()).to_json();
}

void GroupFlow::enter()
{
    if (std::optional<RememberedGroup> group = remembered_group(load_session())) {
        // The profile's avatar, so that the group sees what the settings
        // page shows.
        QString error;
        if (open_chat(group->nickname, group->mode, group->host, group->port,
                      profile_avatar(load_profile()), &error))
            return;
        clear_session();
        _ask_and_open(error);
        return;
    }
    _ask_and_open(QString());
}

bool GroupFlow::open_chat(const QString& nickname, const QString& mode, const QString& host, int port,
                          const Json& avatar, QString* error)
{
    auto fail = [error](const QString& line) {
        if (error)
            *error = line;
        return false;
    };
    const GroupPlan plan = plan_group(nickname, mode, host, port);
    GroupKeeper& groups = _keeper();

    // Both chat logs are opened before anything starts, so that a log that
    // cannot be opened leaves no server running for a group never entered.
    std::unique_ptr<ChatServer> server;
    QString line;
    if (plan.host_mode) {
        std::optional<QString> path = chat_db_path(QStringLiteral("host"), &line);
        if (!path)
            return fail(line);
        std::string reason;
        server = ChatServer::create(path->toStdString(), port, std::string(DEFAULT_ROOM),
                                    "0.0.0.0", &reason);
        if (!server)
            return fail(QString::fromUtf8("无法打开群聊服务器的聊天记录：%1").arg(QString::fromStdString(reason)));
    }
    std::optional<QString> data_dir = app_data_dir(&line);
    if (!data_dir)
        return fail(line);
    const QString own_path = *data_dir + QLatin1Char('/') + plan.log_file;
    std::unique_ptr<ChatClient> client = ChatClient::create(
        nickname, plan.connect_host, own_path, port, QString::fromUtf8(DEFAULT_ROOM), avatar, &line,
        groups.client_workers);
    if (!client)
        return fail(QString::fromUtf8("无法打开聊天记录：%1").arg(line));

    // A server that cannot bind or listen is no reason to stay out: the
    // member then finds whatever listens on the port, or shows its hint.
    if (server) {
        if (server->start())
            groups.servers.push_back(std::move(server));
        else
            server.reset();
    }

    auto* holder = new GroupHolder(&groups);
    ChatClient* member = client.get();
    holder->client = std::move(client);
    holder->window = std::make_unique<ChatWindow>(member, plan.room_label, plan.join_address);
    ChatWindow* win = holder->window.get();
    win->setAttribute(Qt::WA_DeleteOnClose, false);   // the holder owns it
    win->on_exit = [this, win] { _on_group_left(win); };
    // A resumed group rejoins under the nickname the user chose last.
    win->on_nickname_changed = [](const QString& changed) {
        Json session = load_session();
        if (!remembered_group(session))
            return;
        session["nickname"] = changed.toStdString();
        save_session(session);
    };
    if (_window_setup)
        _window_setup(*win);
    member->start();
    win->show();
    return true;
}

void GroupFlow::_on_group_left(ChatWindow* win)
{
    GroupHolder* holder = nullptr;
    if (GroupKeeper* groups = _groups.get()) {
        const QList<GroupHolder*> holders = groups->findChildren<GroupHolder*>(Qt::FindDirectChildrenOnly);
        const auto it = std::find_if(holders.begin(), holders.end(),
                                     [win](GroupHolder* h) { return h->window.get() == win; });
        if (it != holders.end())
            holder = *it;
    }
    if (holder)
        holder->left = true;

    QString error_line;
    _address_to_offer = left_group_address(load_session());
    clear_session(&error_line);
    _ask_and_open(error_line);
    _address_to_offer.clear();   // taken by the dialog, or not wanted after all

    // We run inside the old window's closeEvent: its release is deferred
    // until that delivery has unwound (deleteLater waits for the loop that
    // is running it, never for a nested one).
    if (holder)
        holder->deleteLater();
}

QString left_group_address(const Json& session)
{
    const std::optional<RememberedGroup> group = remembered_group(session);
    if (!group || conn_mode_from_word(group->mode.toStdString()) != ConnMode::join)
        return {};
    return group->host;
}

void GroupFlow::set_new_group_port(int port)
{
    _new_group_port = port;
}

void GroupFlow::set_ask_for_group(AskForGroup ask)
{
    _ask = std::move(ask);
}

void GroupFlow::set_window_setup(std::function<void(ChatWindow&)> setup)
{
    _window_setup = std::move(setup);
}

QList<ChatWindow*> GroupFlow::open_windows() const
{
    QList<ChatWindow*> windows;
    if (GroupKeeper* groups = _groups.get()) {
        const QList<GroupHolder*> holders = groups->findChildren<GroupHolder*>(Qt::FindDirectChildrenOnly);
        for (GroupHolder* holder : holders) {
            if (!holder->left && holder->window)
                windows.append(holder->window.get());
        }
    }
    return windows;
}

int GroupFlow::running_server_count() const
{
    return _groups ? static_cast<int>(_groups->servers.size()) : 0;
}

void GroupFlow::release_groups()
{
    _groups.reset();
}

} // namespace quorrin

#include "flow.moc"
