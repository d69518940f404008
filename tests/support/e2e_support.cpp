/*
 * Runs the program as a child process inside a temporary home and judges it from outside, by the
 * chat log it writes and the connections it accepts. Session and profile files have to be written
 * before the start, because the child gets its folders through its environment. Once started, the
 * program is watched by polling: the log is opened afresh for each look, and connecting is retried
 * until it succeeds or the time is up. The remaining helpers build a session object and find the
 * port in a host's output.
 */
#include "support/e2e_support.h"

#include "storage/db.h"
#include "support/net_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

namespace quorrin::test {

namespace {

bool write_json(const QString& path, const Json& value)
{
    // The temporary home starts out empty, so the folder is made first; mkpath also succeeds when
    // it already exists.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    const QByteArray bytes = QByteArray::fromStdString(to_indented(value, "\n"));
    // A short write counts as failure, so a test never starts on a truncated file.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

void pause_a_little()
{
    // Handling events lets QProcess take in the child's output and notice its end. The sleep keeps
    // the polling loops from spinning when no event is waiting.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(50);
}

} // namespace

ProgramRun::ProgramRun()
{
    // Merged so that the destructor's single read also brings what the program wrote to standard
    // error.
    _process.setProcessChannelMode(QProcess::MergedChannels);
}

ProgramRun::~ProgramRun()
{
    // The child must be gone before its home is removed, which happens when the members are
    // destroyed, and its output is complete only then.
    if (_process.state() != QProcess::NotRunning) {
        _process.kill();
        _process.waitForFinished(5000);
    }
    // The program's own output helps only when something went wrong; the
    // offscreen platform's notes about opacity and masks never help.
    if (QTest::currentTestFailed()) {
        const QList<QByteArray> lines = _process.readAll().split('\n');
        for (const QByteArray& line : lines) {
            if (!line.isEmpty() && !line.startsWith("This plugin does not support"))
                qWarning("quorrin: %s", line.constData());
        }
    }
}

QString ProgramRun::base_dir() const
{
    return _home.path() + QStringLiteral("/Quorrin/");
}

QString ProgramRun::chat_log_path(const QString& file_name) const
{
    return base_dir() + QStringLiteral("data/") + file_name;
}

bool ProgramRun::write_session(const Json& session)
{
    return write_json(base_dir() + QStringLiteral("session.json"), session);
}

bool ProgramRun::write_profile(const Json& profile)
{
    return write_json(base_dir() + QStringLiteral("profile.json"), profile);
}

bool ProgramRun::start()
{
    const QString bin_dir = qEnvironmentVariable("QUORRIN_BIN_DIR");
    if (bin_dir.isEmpty())
        return false;
    // Starts from the test's own environment, so everything but the folders and the platform stays
    // as it is.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), _home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), _home.path() + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _home.path() + QStringLiteral("/run"));
    QDir().mkpath(_home.path() + QStringLiteral("/run"));
    // A runtime folder is expected to be open to its owner alone, and Qt complains about wider
    // permissions.
    QFile::setPermissions(_home.path() + QStringLiteral("/run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    _process.setProcessEnvironment(env);
    _process.start(bin_dir + QStringLiteral("/quorrin"), {QStringLiteral("-platform"), QStringLiteral("offscreen")});
    // True means only that the process was launched. It may not listen or have a log yet, hence
    // the polling helpers.
    return _process.waitForStarted(10000);
}

void ProgramRun::kill()
{
    if (_process.state() != QProcess::NotRunning) {
        _process.kill();
        _process.waitForFinished(5000);
    }
}

bool ProgramRun::is_running() const
{
    return _process.state() == QProcess::Running;
}

Json ProgramRun::rows(const QString& file_name) const
{
    const QString path = chat_log_path(file_name);
    // Before the program has made its log there is nothing to open, and a poll just sees no rows.
    if (!QFile::exists(path))
        return Json::array();
    std::shared_ptr<ChatDB> db = ChatDB::open(path.toStdString());
    if (!db)
        return Json::array();
    std::optional<Json> rows = db->recent(std::string(DEFAULT_ROOM), 1000);
    return rows ? *rows : Json::array();
}

bool ProgramRun::wait_for_text(const QString& file_name, const QString& text, int timeout_ms)
{
    const std::string wanted = text.toStdString();
    QDeadlineTimer deadline(timeout_ms);
    // The deadline is checked before each look, so a timeout of 0 returns false without reading
    // the log.
    while (!deadline.hasExpired()) {
        for (const Json& row : rows(file_name)) {
            // The type is checked first, so a row whose text is null or missing is passed over and
            // never read as a string.
            if (row.is_object() && row.value("text", Json()).is_string()
                && row.value("text", std::string()) == wanted)
                return true;
        }
        pause_a_little();
    }
    return false;
}

std::uint16_t host_listening_port(QProcess& host)
{
    if (!host.waitForReadyRead(10000))
        return 0;
    const auto listening = QRegularExpression(QStringLiteral("listening on [0-9.]+:(\\d+)"))
                                   .match(QString::fromUtf8(host.readAllStandardOutput()));
    return listening.hasMatch() ? std::uint16_t(listening.captured(1).toUInt()) : 0;
}

Json session_object(const QString& mode, const QString& nickname, const QString& host, int port)
{
    Json session = Json::object();
    session["in_group"] = true;
    session["mode"] = mode.toStdString();
    session["nickname"] = nickname.toStdString();
    session["host"] = host.toStdString();
    session["port"] = port;
    return session;
}

Json session_object(const char* mode, const char* nickname, const char* host, int port)
{
    return session_object(QString::fromUtf8(mode), QString::fromUtf8(nickname), QString::fromUtf8(host), port);
}

bool join_when_listening(RawFrameConn& conn, std::uint16_t port, const char* nickname, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        if (conn.connect_to(port, 500))
            break;
        pause_a_little();
    }
    // The loop ends either on a connection or on the deadline, and this tells the two apart.
    if (!conn.is_open())
        return false;
    Json join = Json::object();
    join["type"] = "join";
    join["nickname"] = nickname;
    join["room"] = "default";
    join["avatar"] = default_avatar();
    // The wait for "joined" comes on top of timeout_ms, which limits only the connecting.
    return conn.send_msg(join) && conn.read_type("joined", NET_WAIT_MS).has_value();
}

} // namespace quorrin::test
