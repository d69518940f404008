// A member that sends many frames at once: the server stores the waiting
// texts and pictures together, but every effect must still come in the
// order of the frames, as if each had been handled alone.

#include "tst_server_fixture.h"

#include "protocol/frame.h"

#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// Gives the wire bytes of one message. The results can be joined end to end, so a single
// send_raw() carries many frames in a fixed order.
QByteArray frame_of(const Json& msg)
{
    return frame_bytes(QByteArray::fromStdString(to_line(msg)));
}

// Builds both the avatar a test sends and the one it expects back, so the two compare equal only
// if the host changed nothing in between.
Json avatar_of(const std::string& color)
{
    return Json {{"mode", "color"}, {"color", color}, {"image", ""}};
}

} // namespace

// Each test starts a host of its own and writes its whole burst with one send_raw(). Where 乙
// watches, it joins first and reads with read_json(), which takes whatever comes next, so an
// extra, missing or misplaced frame fails the comparison at that point.
class TestServerGroup : public QObject {
    Q_OBJECT
private slots:
    void burst_keeps_the_order_of_effects();
    void join_inside_a_burst_sees_what_came_before();
    void bad_frame_ends_a_burst_after_what_came_before_data();
    void bad_frame_ends_a_burst_after_what_came_before();
    void store_failure_relays_nothing_of_the_group();
    void relayed_bytes_are_the_writers_data();
    void relayed_bytes_are_the_writers();
};

// Sends 600 texts and pictures with three other frames among them. 乙 must see exactly 601
// messages: the 600 and one avatar change, which falls between numbers 299 and 300.
void TestServerGroup::burst_keeps_the_order_of_effects()
{
    ServerFixture fx;
    QVERIFY(fx.start());
    // 乙 first, so that 甲's arrival notice surely reaches it before the rest.
    auto b = fx.join("乙");
    auto a = fx.join("甲", nullptr, avatar_of("#111111"));
    QVERIFY(a && b);
    // Takes the arrival notice off the connection, so that the next read is the first effect of
    // the burst.
    QCOMPARE(b->read_json().value_or(Json()).value("text", ""), std::string("甲 加入了群聊"));

    QByteArray burst;
    for (int i = 0; i < 600; ++i) {
        if (i == 300)
            burst += frame_of(Json {{"type", "avatar"}, {"avatar", avatar_of("#222222")}});
        // A type the host doesn't know must neither end the connection nor reach anyone: 乙's read
        // for number 400 would otherwise fail.
        if (i == 400)
            burst += frame_of(Json {{"type", "no such type"}});
        // Numbers 3, 10, 17 and so on are pictures, so the two kinds alternate throughout the
        // burst. The number is part of each text and picture, so two swapped messages can't pass
        // for each other.
        burst += frame_of(i % 7 == 3 ? Json {{"type", "image"}, {"data", "QUJD" + std::to_string(i)}}
                                     : chat("第" + std::to_string(i) + "条 \U0001F431"));
        if (i == 500)
            burst += frame_of(chat("   "));   // ignored
    }
    QVERIFY(a->send_raw(burst));

    for (int i = 0; i < 600; ++i) {
        if (i == 300) {
            const auto avatar = b->read_json();
            QVERIFY(avatar);
            QCOMPARE(avatar->at("type"), Json("avatar"));
            QCOMPARE(avatar->at("avatar"), avatar_of("#222222"));
        }
        const auto msg = b->read_json();
        QVERIFY(msg);
        QCOMPARE(msg->at("type"), Json("message"));
        if (i % 7 == 3)
            QCOMPARE(msg->at("image"), Json("QUJD" + std::to_string(i)));
        else
            QCOMPARE(msg->at("text"), Json("第" + std::to_string(i) + "条 \U0001F431"));
        // A message carries the avatar in force at its place in the burst, even if the change was
        // already waiting behind it when the message was handled.
        QCOMPARE(msg->at("avatar"), avatar_of(i < 300 ? "#111111" : "#222222"));
    }
    QVERIFY(b->silent_for(100));
    // The sender gets its own messages too, in the same order.
    for (int i = 0; i < 600; ++i) {
        const auto msg = a->read_type("message");
        QVERIFY(msg);
        QCOMPARE(msg->at("kind"), Json(i % 7 == 3 ? "image" : "text"));
    }
    // The limit of 1000 is above the 600 rows expected, so a surplus row would show in the count.
    const Json rows = fx.server->db()->recent(std::string(DEFAULT_ROOM), 1000).value();
    QCOMPARE(rows.size(), std::size_t(600));
    // Equal times are allowed; only a step backwards fails.
    for (std::size_t i = 1; i < rows.size(); ++i)
        QVERIFY(rows[i].at("ts").get<double>() >= rows[i - 1].at("ts").get<double>());
    // The stored rows must change avatar at the same place as the relayed messages: row 299 is the
    // last with the old one.
    QCOMPARE(rows[299].at("avatar"), avatar_of("#111111"));
    QCOMPARE(rows[300].at("avatar"), avatar_of("#222222"));
}

// A second "join" on a joined connection is answered with a new "joined". Its history must hold
// the ten texts sent before it but not the one after, so those ten have to be stored before the
// answer is built.
void TestServerGroup::join_inside_a_burst_sees_what_came_before()
{
    ServerFixture fx;
    QVERIFY(fx.start());
    auto a = fx.join("甲");
    QVERIFY(a);
    QByteArray burst;
    for (int i = 0; i < 10; ++i)
        burst += frame_of(chat("before " + std::to_string(i)));
    burst += frame_of(Json {{"type", "join"}, {"nickname", "新名字"}});
    burst += frame_of(chat("after"));
    QVERIFY(a->send_raw(burst));
    const auto joined = a->read_type("joined");
    QVERIFY(joined);
    QCOMPARE(joined->at("history").size(), std::size_t(10));
    QCOMPARE(joined->at("history").back().at("text"), Json("before 9"));
    QCOMPARE(joined->at("nickname"), Json("新名字"));
    // A "before" text relayed late would turn up here in place of "after".
    const auto after = a->read_type("message");
    QVERIFY(after);
    QCOMPARE(after->at("text"), Json("after"));
    QCOMPARE(after->at("nickname"), Json("新名字"));
}

void TestServerGroup::bad_frame_ends_a_burst_after_what_came_before_data()
{
    QTest::addColumn<QByteArray>("bad");
    QTest::newRow("text a number") << frame_of(Json {{"type", "chat"}, {"text", 5}});
    QTest::newRow("picture name an object")
            << frame_of(Json {{"type", "image"}, {"data", "QUJD"}, {"name", Json {{"a", 1}}}});
    // From here on the frame itself is wrong, not a field in it. The last two rows are bare
    // headers, so the length alone must be enough to refuse them: a host waiting for MAX_FRAME + 1
    // bytes would never get them.
    QTest::newRow("array body") << frame_bytes("[1]");
    QTest::newRow("length 0") << frame_header(0);
    QTest::newRow("one above MAX_FRAME") << frame_header(MAX_FRAME + 1);
}

void TestServerGroup::bad_frame_ends_a_burst_after_what_came_before()
{
    QFETCH(QByteArray, bad);
    ServerFixture fx;
    QVERIFY(fx.start());
    auto b = fx.join("乙");
    auto a = fx.join("甲");
    QVERIFY(a && b);
    QCOMPARE(b->read_json().value_or(Json()).value("text", ""), std::string("甲 加入了群聊"));
    QByteArray burst;
    for (int i = 0; i < 50; ++i)
        burst += frame_of(chat(std::to_string(i)));
    // The good frame behind the bad one must have no effect. If it were handled, 乙 would read
    // "never" before the leaving notice and the file would hold 51 rows.
    burst += bad + frame_of(chat("never"));
    QVERIFY(a->send_raw(burst));
    for (int i = 0; i < 50; ++i) {
        const auto msg = b->read_json();
        QVERIFY(msg);
        QCOMPARE(qstr(msg->at("text")), QString::number(i));
    }
    const auto left = b->read_json();
    QVERIFY(left);
    QCOMPARE(left->at("text"), Json("甲 离开了群聊"));
    QVERIFY(a->wait_closed());
    QCOMPARE(fx.history().size(), std::size_t(50));
}

// With the store closed, the sender loses its connection, and the first thing 乙 hears is that 甲
// left: not even the first of the twenty texts may be relayed.
void TestServerGroup::store_failure_relays_nothing_of_the_group()
{
    ServerFixture fx;
    QVERIFY(fx.start());
    auto b = fx.join("乙");
    auto a = fx.join("甲");
    QVERIFY(a && b);
    QCOMPARE(b->read_json().value_or(Json()).value("text", ""), std::string("甲 加入了群聊"));
    // Closes the store the running host itself uses, after both joins have succeeded, so that only
    // the burst meets the failure.
    fx.server->db()->close();
    QByteArray burst;
    for (int i = 0; i < 20; ++i)
        burst += frame_of(chat(std::to_string(i)));
    QVERIFY(a->send_raw(burst));
    const auto next = b->read_json();
    QVERIFY(next);
    QCOMPARE(next->at("text"), Json("甲 离开了群聊"));
    QVERIFY(a->wait_closed());
}

void TestServerGroup::relayed_bytes_are_the_writers_data()
{
    // The avatar's text is written once and put into every frame: the
    // frame must still be exactly the one-line text of the message. (The
    // picture is a PNG header; readers skip the characters outside Base64.)
    QTest::addColumn<QByteArray>("avatar");
    QTest::newRow("object") << QByteArray(R"({"mode": "image", "color": "#abcdef", "image": "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ\"\\ 图"})");
    // A string whose content looks like JSON must come back as a string, not as the object it
    // spells.
    QTest::newRow("string") << QByteArray(R"("{\"mode\": 1}")");
    QTest::newRow("number") << QByteArray("7.5");
    QTest::newRow("array") << QByteArray(R"([1, {"a": null}])");
}

void TestServerGroup::relayed_bytes_are_the_writers()
{
    QFETCH(QByteArray, avatar);
    ServerFixture fx;
    QVERIFY(fx.start());
    auto a = fx.connect();
    // The join is put together as raw text, so the avatar reaches the host exactly as the data row
    // spells it.
    QVERIFY(a && a->send_json(R"({"type": "join", "nickname": "甲", "avatar": )" + avatar.toStdString() + "}"));
    QVERIFY(a->read_type("joined"));
    QVERIFY(a->send_msg(chat("字 \U0001F600")));
    QVERIFY(a->send_msg(Json {{"type", "image"}, {"data", "QUJD"}, {"name", "n.png"}}));
    for (const char* kind : {"text", "image"}) {
        const auto body = a->read_body();
        QVERIFY(body);
        const auto msg = parse_json(body->toStdString());
        QVERIFY(msg);
        QCOMPARE(msg->at("kind"), Json(kind));
        QCOMPARE(msg->at("avatar"), *parse_json(avatar.toStdString()));
        // Parsing the body and writing it again must give the same bytes. A different space or
        // escape would fail here even though the values compared above are equal.
        QCOMPARE(QByteArray::fromStdString(to_line(*msg)), *body);
        QCOMPARE(member_names(*msg).last(), QStringLiteral("avatar"));
    }
}

QTEST_GUILESS_MAIN(TestServerGroup)
#include "tst_server_group.moc"
