// The real program, started as a user's desktop would start it (offscreen,
// its own data home): a remembered group is resumed after the splash, as
// host or as member, and two copies chat through one of them.

#include "network/server.h"
#include "storage/db.h"
#include "support/e2e_support.h"
#include "support/net_support.h"

#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {

Json chat(const char* text)
{
    Json msg = Json::object();
    msg["type"] = "chat";
    msg["text"] = text;
    return msg;
}

// Reads notices from `conn` into `arrivals` (the nicknames announced as
// joining) until `nickname` is among them; false after `timeout_ms`.
bool saw_join_notice(RawFrameConn& conn, QStringList& arrivals, const QString& nickname, int timeout_ms)
{
    const QString suffix = QString::fromUtf8(" 加入了群聊");
    QDeadlineTimer deadline(timeout_ms);
    while (!arrivals.contains(nickname) && !deadline.hasExpired()) {
        std::optional<Json> notice = conn.read_type("system", int(qMax<qint64>(1, deadline.remainingTime())));
        if (!notice)
            break;
        const QString text = QString::fromStdString(notice->value("text", ""));
        if (text.endsWith(suffix))
            arrivals.append(text.chopped(suffix.size()));
    }
    return arrivals.contains(nickname);
}

bool has_text(const Json& rows, const QString& prefix)
{
    for (const Json& row : rows) {
        if (row.is_object() && row.value("text", Json()).is_string()
            && QString::fromStdString(row.value("text", "")).startsWith(prefix))
            return true;
    }
    return false;
}

} // namespace

class TestProgram : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void resumed_host_session_serves_members();
    void resumed_join_session_mirrors_into_its_log();
    void two_copies_exchange_a_message();
};

void TestProgram::initTestCase()
{
    QVERIFY2(!qEnvironmentVariable("QUORRIN_BIN_DIR").isEmpty(), "QUORRIN_BIN_DIR is not set");
    QVERIFY(QFile::exists(qEnvironmentVariable("QUORRIN_BIN_DIR") + QStringLiteral("/quorrin")));
}

void TestProgram::resumed_host_session_serves_members()
{
    ProgramRun program;
    QVERIFY(program.is_valid());
    const std::uint16_t port = free_tcp_port();
    QVERIFY(program.write_session(session_object("host", "主持", "", port)));
    QVERIFY(program.start());

    RawFrameConn member;
    QVERIFY2(join_when_listening(member, port, "小红"), "the resumed host never listened");
    QVERIFY(member.send_msg(chat("你好 🌏")));
    std::optional<Json> echoed = member.read_type("message");
    QVERIFY(echoed.has_value());
    QCOMPARE(QString::fromStdString(echoed->value("text", "")), QString::fromUtf8("你好 🌏"));
    QVERIFY(program.wait_for_text(QStringLiteral("chatlog_host.db"), QString::fromUtf8("你好 🌏"), 5000));
    QVERIFY(program.is_running());

    // Ended from outside, the program keeps its session and the next start
    // goes straight back into the group.
    program.kill();
    member.close();
    QVERIFY(QFile::exists(program.base_dir() + QStringLiteral("session.json")));
    QVERIFY(program.start());
    RawFrameConn again;
    QVERIFY2(join_when_listening(again, port, "小红"), "the restarted host never listened");
    QVERIFY(program.is_running());
}

void TestProgram::resumed_join_session_mirrors_into_its_log()
{
    QTemporaryDir server_dir;
    QVERIFY(server_dir.isValid());
    std::string error;
    std::unique_ptr<ChatServer> server = ChatServer::create(
        (server_dir.path() + QStringLiteral("/server.db")).toStdString(), 0,
        std::string(DEFAULT_ROOM), "127.0.0.1", &error);
    QVERIFY2(server, error.c_str());
    QVERIFY2(server->start(&error), error.c_str());
    const std::uint16_t port = server->bound_port();

    RawFrameConn watcher;
    QStringList arrivals;
    QVERIFY(join_when_listening(watcher, port, "旁观", 5000));

    ProgramRun program;
    QVERIFY(program.write_session(session_object("client", "小明", "127.0.0.1", port)));
    QVERIFY(program.start());
    QVERIFY2(saw_join_notice(watcher, arrivals, QString::fromUtf8("小明"), PROGRAM_START_MS),
             "the resumed member never joined");

    QVERIFY(watcher.send_msg(chat("镜像 𝄞 测试")));
    QVERIFY(program.wait_for_text(QStringLiteral("chatlog_127_0_0_1.db"),
                                  QString::fromUtf8("镜像 𝄞 测试"), 10000));
    QVERIFY(program.is_running());
    server->stop();
}

void TestProgram::two_copies_exchange_a_message()
{
    const std::uint16_t port = free_tcp_port();
    ProgramRun host;
    QVERIFY(host.write_session(session_object("host", "甲", "127.0.0.1", port)));
    QVERIFY(host.start());

    // A third member, spoken to by hand, writes the message; it must reach
    // the host's server log and both copies' own logs.
    RawFrameConn writer;
    QStringList arrivals;
    QVERIFY2(join_when_listening(writer, port, "丙"), "the hosting copy never listened");

    ProgramRun member;
    QVERIFY(member.write_session(session_object("client", "乙", "127.0.0.1", port)));
    QVERIFY(member.start());
    QVERIFY2(saw_join_notice(writer, arrivals, QString::fromUtf8("乙"), PROGRAM_START_MS),
             "the joining copy never joined");
    // The host's own member joined either before the writer (and so holds
    // the writer's arrival in its log) or after (and the writer saw it).
    const QString writer_arrival = QString::fromUtf8("丙 加入了群聊");
    QDeadlineTimer deadline(10000);
    bool host_member_in = false;
    while (!host_member_in && !deadline.hasExpired()) {
        host_member_in = has_text(host.rows(QStringLiteral("chatlog_host_self.db")), writer_arrival);
        if (!host_member_in)
            host_member_in = saw_join_notice(writer, arrivals, QString::fromUtf8("甲"), 200);
    }
    QVERIFY2(host_member_in, "the hosting copy's own member never joined");

    const QString text = QString::fromUtf8("两边都收到了吗？😀");
    QVERIFY(writer.send_msg(chat("两边都收到了吗？😀")));
    QVERIFY(host.wait_for_text(QStringLiteral("chatlog_host.db"), text, 10000));
    QVERIFY(host.wait_for_text(QStringLiteral("chatlog_host_self.db"), text, 10000));
    QVERIFY(member.wait_for_text(QStringLiteral("chatlog_127_0_0_1.db"), text, 10000));
    QVERIFY(host.is_running());
    QVERIFY(member.is_running());
}

QTEST_MAIN(TestProgram)
#include "tst_program.moc"
