// A host that goes silent: a frame that stops half-way is given up, an
// idle connection is not, and a host whose packets no longer arrive (its
// machine left the network) is noticed by keep-alive within 30 s.

#include "network/client.h"
#include "support/client_support.h"
#include "support/net_support.h"

#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace quorrin;
using namespace quorrin::test;

namespace {

struct Rig : ClientRig {
    bool up(std::chrono::milliseconds stall = ChatClient::READ_STALL_TIMEOUT)
    {
        if (!make())
            return false;
        client->set_read_stall_timeout(stall);
        client->start();
        conn = listener.accept_one();
        return conn && conn->read_type("join") && conn->send_msg(joined_msg(1, Json::array()))
            && QTest::qWaitFor([&] { return rec->events.contains("history"); }, NET_WAIT_MS);
    }
};

// Runs nft with `args`; true when it exits with 0.
bool nft(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("nft"), args);
    return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

class TestClientVanishedHost : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void frame_stopped_half_way_is_given_up_data();
    void frame_stopped_half_way_is_given_up();
    void idle_connection_has_no_read_deadline();
    void dropped_packets_end_the_connection_but_not_an_idle_one();
};

void TestClientVanishedHost::initTestCase()
{
    static QTemporaryDir home;
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
}

void TestClientVanishedHost::frame_stopped_half_way_is_given_up_data()
{
    const QByteArray body = R"({"type": "system", "text": "half", "ts": 1.0})";
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("two header bytes") << frame_header(std::uint32_t(body.size())).left(2);
    QTest::newRow("header only") << frame_header(std::uint32_t(body.size()));
    QTest::newRow("half a body") << frame_bytes(body).left(4 + body.size() / 2);
}

void TestClientVanishedHost::frame_stopped_half_way_is_given_up()
{
    QFETCH(QByteArray, sent);
    Rig rig;
    QVERIFY(rig.up(std::chrono::milliseconds(400)));
    QVERIFY(rig.conn->send_raw(sent));
    // The server never says more and never closes: the member leaves the
    // connection and connects anew.
    QVERIFY(rig.conn->wait_closed(5000));
    QTRY_COMPARE(rig.rec->statuses(), QStringList({"connecting", "connected", "disconnected"}));
    QVERIFY(rig.rec->systems.isEmpty());
    QVERIFY(rig.listener.accept_one(6000));
}

void TestClientVanishedHost::idle_connection_has_no_read_deadline()
{
    // Many times the stall bound without a byte: still connected.
    Rig rig;
    QVERIFY(rig.up(std::chrono::milliseconds(100)));
    QVERIFY(rig.conn->silent_for(1500));
    QCOMPARE(rig.rec->statuses(), QStringList({"connecting", "connected"}));
    // A frame that then comes whole, slowly but without a long stall, is read.
    const QByteArray frame = frame_bytes(R"({"type": "system", "text": "slow", "ts": 1.0})");
    for (qsizetype i = 0; i < frame.size(); i += 8) {
        QVERIFY(rig.conn->send_raw(frame.mid(i, 8)));
        QTest::qWait(30);
    }
    QTRY_COMPARE(rig.rec->systems.size(), 1);
    QCOMPARE(rig.rec->statuses(), QStringList({"connecting", "connected"}));
}

void TestClientVanishedHost::dropped_packets_end_the_connection_but_not_an_idle_one()
{
    if (::geteuid() != 0)
        QSKIP("needs root for a firewall rule on loopback");
    if (QStandardPaths::findExecutable(QStringLiteral("nft")).isEmpty())
        QSKIP("needs nft (nftables)");

    // Two idle members: one whose host's packets are dropped from now on,
    // one on a healthy connection beside it.
    Rig cut;
    QVERIFY(cut.up());
    Rig healthy;
    QVERIFY(healthy.up());

    const QString table = QStringLiteral("quorrin_test_%1").arg(::getpid());
    const QString port = QString::number(cut.listener.port());
    QVERIFY(nft({"add", "table", "inet", table}));
    const auto cleanup = qScopeGuard([&] { nft({"delete", "table", "inet", table}); });
    QVERIFY(nft({"add", "chain", "inet", table, "out", "{ type filter hook output priority 0 ; }"}));
    QVERIFY(nft({"add", "rule", "inet", table, "out", "tcp", "dport", port, "drop"}));
    QVERIFY(nft({"add", "rule", "inet", table, "out", "tcp", "sport", port, "drop"}));

    QElapsedTimer clock;
    clock.start();
    QTRY_VERIFY_WITH_TIMEOUT(cut.rec->statuses().contains("disconnected"), 40000);
    const qint64 noticed = clock.elapsed();
    QVERIFY2(noticed <= 35000, qPrintable(QString::number(noticed)));
    // Keep-alive probes went unanswered on the cut connection for longer
    // than its idle time; the healthy one answered its probes.
    QTRY_VERIFY_WITH_TIMEOUT(clock.elapsed() > 26000, 30000);
    QCOMPARE(healthy.rec->statuses(), QStringList({"connecting", "connected"}));
    QVERIFY(healthy.conn->silent_for(100));
}

QTEST_GUILESS_MAIN(TestClientVanishedHost)
#include "tst_client_vanished_host.moc"
