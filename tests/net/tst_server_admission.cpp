// Connections that never send "join": past the limits on them an older one
// makes room for the newcomer, so that a crowd of silent connections,
// from many addresses or from a member's own, cannot keep real members out.

#include "tst_server_fixture.h"

#include <QtTest>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace quorrin;
using namespace quorrin::test;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::vector<int>)

namespace {

std::string source_address(int last)
{
    return "127.0.0." + std::to_string(last);
}

std::unique_ptr<RawFrameConn> connect_from(const ServerFixture& f, int source)
{
    auto c = std::make_unique<RawFrameConn>();
    if (!c->connect_to(f.port(), NET_WAIT_MS, 0, source_address(source).c_str()))
        return nullptr;
    return c;
}

} // namespace

class TestServerAdmission : public QObject {
    Q_OBJECT
private slots:
    void room_is_made_by_data();
    void room_is_made_by();
    void members_join_beside_a_flood_data();
    void members_join_beside_a_flood();
};

void TestServerAdmission::room_is_made_by_data()
{
    // Connections from 127.0.0.<source>, in this order, none of them
    // joining; `closed` are those the host closes to make room.
    QTest::addColumn<int>("per_address");
    QTest::addColumn<int>("in_all");
    QTest::addColumn<std::vector<int>>("sources");
    QTest::addColumn<std::vector<int>>("closed");
    QTest::newRow("an address at its limit loses its oldest") << 2 << 10 << std::vector {3, 4, 3, 3}
                                                               << std::vector {0};
    QTest::newRow("at the limit in all the address holding most loses its oldest")
            << 10 << 4 << std::vector {3, 4, 4, 5, 6} << std::vector {1};
    QTest::newRow("between addresses holding as many the oldest goes")
            << 10 << 4 << std::vector {4, 3, 3, 4, 5} << std::vector {0};
    QTest::newRow("one after the other") << 10 << 3 << std::vector {3, 3, 4, 5, 6} << std::vector {0, 1};
}

void TestServerAdmission::room_is_made_by()
{
    QFETCH(int, per_address);
    QFETCH(int, in_all);
    QFETCH(std::vector<int>, sources);
    QFETCH(std::vector<int>, closed);
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    ServerLimits limits;
    limits.max_unjoined_per_address = per_address;
    limits.max_unjoined = in_all;
    f.server->set_limits(limits);
    auto member = f.join("member");
    QVERIFY(member);

    // Each connect completes before the next begins, so the host accepts
    // them in this order.
    std::vector<std::unique_ptr<RawFrameConn>> conns;
    for (const int source : sources) {
        conns.push_back(connect_from(f, source));
        QVERIFY(conns.back());
    }
    const int kept = int(sources.size() - closed.size());
    QTRY_COMPARE(f.server->usage().unjoined, kept);
    const std::set<int> gone(closed.begin(), closed.end());
    for (int i = 0; i < int(conns.size()); ++i) {
        if (gone.count(i))
            QVERIFY2(conns[i]->wait_closed(2000), qPrintable(QStringLiteral("connection %1 stayed").arg(i)));
        else
            QVERIFY2(conns[i]->silent_for(100), qPrintable(QStringLiteral("connection %1 was closed").arg(i)));
    }
    // The member that had joined is never the one to go.
    QVERIFY(member->send_msg(chat("还在")));
    QCOMPARE(qstr(member->read_type("message")->at("text")), QStringLiteral("还在"));
}

void TestServerAdmission::members_join_beside_a_flood_data()
{
    // `silent` connections that never send, spread over `sources` addresses
    // from 127.0.0.<first> on; then a member from 127.0.0.2 joins.
    QTest::addColumn<int>("silent");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("sources");
    QTest::newRow("from many addresses") << 120 << 3 << 12;
    QTest::newRow("from the member's own address") << 40 << 2 << 1;
    QTest::newRow("from the member's address and others") << 100 << 2 << 5;
}

void TestServerAdmission::members_join_beside_a_flood()
{
    QFETCH(int, silent);
    QFETCH(int, first);
    QFETCH(int, sources);
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    ServerLimits limits;
    limits.join_timeout = 3000ms;
    limits.max_unjoined_per_address = 4;
    limits.max_unjoined = 16;
    f.server->set_limits(limits);
    auto early = f.join("early");
    QVERIFY(early);

    // A flooder's connect that a starved machine lets time out is no
    // fault of the host's; enough of them get through to fill its limits.
    const int held = std::min(limits.max_unjoined, limits.max_unjoined_per_address * sources);
    std::vector<std::unique_ptr<RawFrameConn>> flood;
    for (int i = 0; i < silent; ++i)
        if (auto conn = connect_from(f, first + i % sources))
            flood.push_back(std::move(conn));
    if (int(flood.size()) < silent)
        qWarning("%d of %d silent connections did not connect", silent - int(flood.size()), silent);
    QVERIFY(int(flood.size()) >= silent * 3 / 4);
    // The host has taken in the whole crowd and holds all it may, well
    // within the join time-out; only then the member tries, once. Waiting
    // for the host rather than for a time keeps a busy machine from
    // turning the crowd's backlog into the member's delay.
    QTRY_COMPARE(f.server->usage().unjoined, held);
    auto late = connect_from(f, 2);
    QVERIFY(late);
    QVERIFY(late->send_msg(Json {{"type", "join"}, {"nickname", "late"}}));
    QVERIFY(late->read_type("joined", NET_WAIT_MS));

    // The silent ones are all gone by their time-out (most long before).
    QElapsedTimer since;
    since.start();
    for (const auto& conn : flood)
        QVERIFY(conn->wait_closed(int(std::max<qint64>(6000 - since.elapsed(), 1))));
    QTRY_COMPARE(f.server->usage().unjoined, 0);
    // Both members stayed.
    QVERIFY(early->send_msg(chat("还在")));
    QCOMPARE(qstr(early->read_type("message")->at("text")), QStringLiteral("还在"));
    QCOMPARE(qstr(late->read_type("message")->at("text")), QStringLiteral("还在"));
}

QTEST_GUILESS_MAIN(TestServerAdmission)
#include "tst_server_admission.moc"
