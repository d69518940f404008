// The headless quorrin-host executable: where it says it listens, that
// members can join it, its one-line failure when the port is taken, and a
// clean end on SIGTERM and SIGINT.

#include "support/net_support.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// With QUORRIN_BIN_DIR unset this gives "/quorrin-host"; unless such a file exists there,
// initTestCase() skips the whole run.
QString host_binary()
{
    return qEnvironmentVariable("QUORRIN_BIN_DIR") + QStringLiteral("/quorrin-host");
}

// One child process with a home of its own. `process` is declared after `home` and so is destroyed
// first: the directory outlives the program using it.
struct HostProcess {
    QTemporaryDir home;
    QProcess process;
    // start() does not wait for the program, so each test must call waitForStarted() or
    // waitForFinished() before it judges the result.
    explicit HostProcess(const QStringList& args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", home.filePath("data"));   // never the real home
        process.setProcessEnvironment(env);
        process.start(host_binary(), args);
    }
    ~HostProcess()
    {
        // A failed QVERIFY returns from the test at once; this keeps a host that is still serving
        // from outliving it.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // Call only while the process runs: processId() is 0 otherwise, and kill(0, ...) signals the
    // caller's whole process group.
    void signal(int signo) const { ::kill(pid_t(process.processId()), signo); }
};

} // namespace

// Qt Test runs these slots in order and pairs them by name: a slot ending in _data fills the table
// whose rows the slot without that ending runs through.
class TestServerHost : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void serves_and_ends_on_signal_data();
    void serves_and_ends_on_signal();
    void port_in_use_fails_with_one_line();
    void help_and_bad_options();
    void refused_options_say_why_data();
    void refused_options_say_why();
};

void TestServerHost::initTestCase()
{
    if (!QFileInfo::exists(host_binary()))
        QSKIP("quorrin-host is not built");
}

void TestServerHost::serves_and_ends_on_signal_data()
{
    QTest::addColumn<int>("signo");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestServerHost::serves_and_ends_on_signal()
{
    QFETCH(int, signo);
    QTemporaryDir dir;
    // Nothing here creates "logs", so the check for the file further down also shows that the host
    // makes missing directories.
    const QString db = dir.filePath("logs/chatlog_host.db");
    const std::uint16_t port = free_tcp_port();
    HostProcess host({"--port", QString::number(port), "--db", db});
    QVERIFY(host.process.waitForStarted(5000));
    // Waits for a whole line, so that readLine() cannot return the first half of one.
    QTRY_VERIFY_WITH_TIMEOUT(host.process.canReadLine(), 10000);
    const QString line = QString::fromUtf8(host.process.readLine()).trimmed();
    QVERIFY2(line.contains(QStringLiteral("0.0.0.0:%1").arg(port)), qPrintable(line));
    QVERIFY(line.contains("members join by typing"));

    RawFrameConn member;
    QVERIFY(member.connect_to(port));
    QVERIFY(member.send_msg(Json {{"type", "join"}, {"nickname", "远程"}}));
    const auto joined = member.read_type("joined");
    QVERIFY(joined);
    // The log is new, so ids count from 1.
    QCOMPARE(joined->at("cid").get<int>(), 1);
    QVERIFY(member.send_msg(Json {{"type", "chat"}, {"text", "在吗"}}));
    QVERIFY(member.read_type("message"));

    // The member is still connected, so the host has to end with a connection open.
    host.signal(signo);
    QVERIFY(host.process.waitForFinished(10000));
    // Checked before the exit code: a process that dies of an unhandled signal reports CrashExit,
    // and its exit code then means nothing.
    QCOMPARE(host.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.process.exitCode(), 0);
    QVERIFY(QFileInfo::exists(db));
    RawFrameConn late;
    QVERIFY(!late.connect_to(port, 1000));
}

void TestServerHost::port_in_use_fails_with_one_line()
{
    // Holds the port until the test returns, so the host cannot bind it.
    RawListener taken;
    QVERIFY(taken.listen());
    QTemporaryDir dir;
    HostProcess host({"--port", QString::number(taken.port()), "--db", dir.filePath("x.db")});
    QVERIFY(host.process.waitForFinished(10000));
    QVERIFY(host.process.exitCode() != 0);
    const QByteArray err = host.process.readAllStandardError().trimmed();
    QVERIFY(!err.isEmpty());
    // The final newline was trimmed, so one found here would mean a second line.
    QVERIFY2(!err.contains('\n'), err.constData());
    QVERIFY(err.contains(QByteArray::number(taken.port())));
}

void TestServerHost::help_and_bad_options()
{
    {
        HostProcess host({"--help"});
        QVERIFY(host.process.waitForFinished(10000));
        QCOMPARE(host.process.exitCode(), 0);
        QVERIFY(host.process.readAllStandardOutput().contains("--port"));
    }
    // Checks only for failure and a single line, newline included; refused_options_say_why()
    // compares the exact words.
    for (const QStringList& args : {QStringList {"--port", "65536"}, QStringList {"--port", "abc"},
                                    QStringList {"--port"}, QStringList {"--what"}}) {
        HostProcess host(args);
        QVERIFY(host.process.waitForFinished(10000));
        QVERIFY2(host.process.exitCode() != 0, qPrintable(args.join(' ')));
        QCOMPARE(host.process.readAllStandardError().count('\n'), 1);
    }
}

void TestServerHost::refused_options_say_why_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("port too big") << QStringList {"--port", "65536"} << QByteArray("invalid port '65536' (0-65535)");
    QTest::newRow("port after =") << QStringList {"--port=abc"} << QByteArray("invalid port 'abc' (0-65535)");
    // An empty value after "=" counts as a bad port, whereas a bare "--port" counts as a missing
    // value.
    QTest::newRow("empty port") << QStringList {"--port="} << QByteArray("invalid port '' (0-65535)");
    QTest::newRow("hex port") << QStringList {"--port", "0x10"} << QByteArray("invalid port '0x10' (0-65535)");
    QTest::newRow("port without value") << QStringList {"--port"} << QByteArray("--port needs a value (see --help)");
    // The port is valid, which leaves the missing value of --db as the only mistake.
    QTest::newRow("db without value") << QStringList {"--port", "1", "--db"}
                                      << QByteArray("--db needs a value (see --help)");
    QTest::newRow("unknown long") << QStringList {"--what"} << QByteArray("unknown option '--what' (see --help)");
    QTest::newRow("unknown with value") << QStringList {"--what=5"}
                                        << QByteArray("unknown option '--what=5' (see --help)");
    QTest::newRow("unknown short") << QStringList {"-x"} << QByteArray("unknown option '-x' (see --help)");
    QTest::newRow("stray word") << QStringList {"stray"} << QByteArray("unknown option 'stray' (see --help)");
}

void TestServerHost::refused_options_say_why()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, line);
    HostProcess host(args);
    QVERIFY(host.process.waitForFinished(10000));
    QCOMPARE(host.process.exitCode(), 1);
    // Compares everything written, so "--port=abc" must give exactly "quorrin-host: invalid port
    // 'abc' (0-65535)" and one newline.
    QCOMPARE(host.process.readAllStandardError(), "quorrin-host: " + line + "\n");
    QCOMPARE(host.process.readAllStandardOutput(), QByteArray());
}

QTEST_GUILESS_MAIN(TestServerHost)
#include "tst_server_host.moc"
