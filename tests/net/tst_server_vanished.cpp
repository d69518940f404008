// A member whose machine vanishes (no FIN, no RST, nothing more) is found
// out by the server's keep-alive and its departure is announced within
// about 30 s. The test runs in a network namespace of its own, where an
// nftables rule drops every packet of that member's connection; it needs
// root, unshare and nft, and skips without them. The namespace goes with
// the process: nothing outside it is touched.

#include "tst_server_fixture.h"

#include <QStandardPaths>
#include <QtTest>

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

using namespace quorrin;
using namespace quorrin::test;

class TestServerVanished : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void vanished_member_departs();
    void cleanupTestCase();

private:
    // Runs one command line in the shell started before any server
    // thread (forking a process with many threads is not for the thread
    // sanitizer); true when it succeeded.
    bool _run(const QString& line);
    pid_t _shell = -1;
    int _to_shell = -1;
    int _from_shell = -1;
};

void TestServerVanished::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("needs root for a network namespace");
    if (QStandardPaths::findExecutable(QStringLiteral("nft")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        QSKIP("needs nft and ip");
    // Before any thread exists, so that every worker lives in it too.
    if (::unshare(CLONE_NEWNET) != 0)
        QSKIP("cannot make a network namespace here");
    int in[2], out[2];
    QVERIFY(::pipe(in) == 0 && ::pipe(out) == 0);
    _shell = ::fork();
    QVERIFY(_shell >= 0);
    if (_shell == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        ::execl("/bin/sh", "sh", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    _to_shell = in[1];
    _from_shell = out[0];
    QVERIFY(_run(QStringLiteral("ip link set lo up")));
}

void TestServerVanished::cleanupTestCase()
{
    if (_shell > 0) {
        ::close(_to_shell);   // the shell ends at the end of its input
        ::close(_from_shell);
        ::waitpid(_shell, nullptr, 0);
    }
}

bool TestServerVanished::_run(const QString& line)
{
    const QByteArray command = (line + QStringLiteral(" >/dev/null 2>&1 && echo OK || echo FAIL\n")).toUtf8();
    if (::write(_to_shell, command.constData(), std::size_t(command.size())) != command.size())
        return false;
    QByteArray answer;
    while (!answer.contains('\n')) {
        pollfd p {_from_shell, POLLIN, 0};
        char buf[64];
        if (::poll(&p, 1, 10000) != 1)
            return false;
        const ssize_t n = ::read(_from_shell, buf, sizeof buf);
        if (n <= 0)
            return false;
        answer.append(buf, n);
    }
    return answer.startsWith("OK");
}

void TestServerVanished::vanished_member_departs()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto watcher = f.join("watcher");
    auto gone = f.join("gone");
    QVERIFY(watcher && gone);
    QVERIFY(watcher->read_type("system"));
    const QString port = QString::number(local_port_of(gone->fd()));
    // From now on nothing of `gone`'s connection gets through, either way.
    QVERIFY(_run(QStringLiteral("nft add table inet vanish")));
    QVERIFY(_run(QStringLiteral("nft 'add chain inet vanish in { type filter hook input priority 0 ; }'")));
    QVERIFY(_run(QStringLiteral("nft add rule inet vanish in tcp sport %1 drop").arg(port)));
    QVERIFY(_run(QStringLiteral("nft add rule inet vanish in tcp dport %1 drop").arg(port)));
    const auto cut = std::chrono::steady_clock::now();
    const auto notice = watcher->read_type("system", 40000);
    QVERIFY2(notice, "no departure notice within 40 s");
    QCOMPARE(qstr(notice->at("text")), QStringLiteral("gone 离开了群聊"));
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cut);
    qInfo("departure announced %lld s after the cut", static_cast<long long>(took.count()));
    QVERIFY(took.count() <= 35);
    QVERIFY(_run(QStringLiteral("nft delete table inet vanish")));
}

QTEST_GUILESS_MAIN(TestServerVanished)
#include "tst_server_vanished.moc"
