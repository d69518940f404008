// A member whose machine vanishes (no FIN, no RST, nothing more) is found
// out by the server's keep-alive and its departure is announced within
// about 30 s. The test runs in a network namespace of its own, where an
// nftables rule drops every packet of that member's connection; it needs
// root, unshare and nft, and skips without them. The namespace goes with
// the process: nothing outside it is touched.

#include "tst_server_fixture.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

using namespace quorrin;
using namespace quorrin::test;

namespace {

bool run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

std::uint16_t local_port_of(int fd)
{
    sockaddr_in a {};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

} // namespace

class TestServerVanished : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void vanished_member_departs();

private:
    QString _nft;
};

void TestServerVanished::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("needs root for a network namespace");
    _nft = QStandardPaths::findExecutable(QStringLiteral("nft"));
    const QString ip = QStandardPaths::findExecutable(QStringLiteral("ip"));
    if (_nft.isEmpty() || ip.isEmpty())
        QSKIP("needs nft and ip");
    // Before any thread exists, so that every worker lives in it too.
    if (::unshare(CLONE_NEWNET) != 0)
        QSKIP("cannot make a network namespace here");
    QVERIFY(run(ip, {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}));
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
    QVERIFY(run(_nft, {QStringLiteral("add table inet vanish")}));
    QVERIFY(run(_nft, {QStringLiteral("add chain inet vanish in { type filter hook input priority 0 ; }")}));
    QVERIFY(run(_nft, {QStringLiteral("add rule inet vanish in tcp sport %1 drop").arg(port)}));
    QVERIFY(run(_nft, {QStringLiteral("add rule inet vanish in tcp dport %1 drop").arg(port)}));
    const auto cut = std::chrono::steady_clock::now();
    const auto notice = watcher->read_type("system", 40000);
    QVERIFY2(notice, "no departure notice within 40 s");
    QCOMPARE(qstr(notice->at("text")), QStringLiteral("gone 离开了群聊"));
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cut);
    qInfo("departure announced %lld s after the cut", static_cast<long long>(took.count()));
    QVERIFY(took.count() <= 35);
    run(_nft, {QStringLiteral("delete table inet vanish")});
}

QTEST_GUILESS_MAIN(TestServerVanished)
#include "tst_server_vanished.moc"
