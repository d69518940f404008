// The group server over real loopback connections: member ids, joining,
// notices, storing and relaying, avatars, and every way a connection ends.

#include "tst_server_fixture.h"

#include "network/frame_io.h"
#include "protocol/frame.h"

#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {
// Each quiet check that passes waits this long, and data-driven tests pay it once per row. A
// shorter wait makes those checks weaker, since a frame that arrives after it goes unseen.
constexpr int QUIET_MS = 200;   // long enough to show that nothing more comes
}

// Qt Test runs the slots in the order declared here, and a slot whose name ends in _data fills the
// table for its namesake, which then runs once per row. Every test builds its own ServerFixture,
// so member ids start at 1 and the history starts empty each time. Clients come from f.join(),
// already joined, or from f.connect(), a bare connection whose join the test sends itself or
// leaves out. A failed QVERIFY or QCOMPARE returns from the slot, and the local clients and
// fixture are then cleaned up by their destructors.
class TestServer : public QObject {
    Q_OBJECT
private slots:
    void member_ids_count_every_connection();
    void nickname_is_settled_data();
    void nickname_is_settled();
    void avatar_defaults_data();
    void avatar_defaults();
    void arrival_and_departure_notices();
    void nothing_counts_before_join();
    void chat_is_trimmed_stored_and_relayed();
    void blank_or_empty_chat_is_ignored_data();
    void blank_or_empty_chat_is_ignored();
    void image_is_stored_and_relayed_data();
    void image_is_stored_and_relayed();
    void avatar_relay_before_join();
    void avatar_change_applies_to_later_messages();
    void second_join_on_one_connection();
    void malformed_message_ends_only_that_connection_data();
    void malformed_message_ends_only_that_connection();
    void unknown_types_are_ignored();
    void history_is_capped_and_ordered();
    void joined_is_the_first_frame_a_newcomer_gets();
    void deep_avatar_does_not_lock_newcomers_out();
    void port_in_use_is_reported();
    void stop_ends_every_connection();
    void stop_leaves_no_worker_running();
};

// Ids belong to connections, not to names or joins, and are not handed out again: a gets 1, the
// connection that never joins uses up 2, b gets 3, and a second "b" after the first has gone gets
// 4.
void TestServer::member_ids_count_every_connection()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    Json joined;
    auto a = f.join("a", &joined);
    QVERIFY(a);
    QCOMPARE(joined.at("cid").get<int>(), 1);
    {
        auto never = f.connect();   // takes id 2 without joining
        QVERIFY(never);
        QVERIFY(never->send_msg(chat("ignored")));
    }
    auto b = f.join("b", &joined);
    QVERIFY(b);
    QCOMPARE(joined.at("cid").get<int>(), 3);
    b.reset();
    QVERIFY(a->read_type("system"));   // b left
    auto again = f.join("b", &joined);
    QVERIFY(again);
    QCOMPARE(joined.at("cid").get<int>(), 4);
    // The group's identity comes after the fields every member knows.
    QCOMPARE(member_names(joined), QStringList({"type", "cid", "nickname", "history", "group_id"}));
}

// The fallback name is built from the member id. The table writes it for id 1, and the test adapts
// it to the id its client really has.
void TestServer::nickname_is_settled_data()
{
    QTest::addColumn<QByteArray>("nickname");   // JSON text of the field; empty: absent
    QTest::addColumn<QString>("settled");
    // In a raw literal \t stays a backslash and a t, so the frame carries a JSON escape and the
    // tab appears only once the server has parsed it.
    QTest::newRow("blanks around") << QByteArray(R"("  小明 \t")") << "小明";
    QTest::newRow("ideographic and no-break spaces") << QByteArray("\"\u3000\u00A0小红\u3000\"") << "小红";
    QTest::newRow("inner blanks stay") << QByteArray(R"(" a  b ")") << "a  b";
    QTest::newRow("blanks only") << QByteArray(R"("   ")") << "用户1";
    QTest::newRow("empty") << QByteArray(R"("")") << "用户1";
    QTest::newRow("absent") << QByteArray() << "用户1";
    // From here to "empty array" the values are of the wrong type but empty in the loose sense,
    // and they count as no nickname. A non-empty value of the wrong type, such as 5, true or
    // ["a"], ends the connection instead; see malformed_message_ends_only_that_connection_data().
    QTest::newRow("null") << QByteArray("null") << "用户1";
    QTest::newRow("false") << QByteArray("false") << "用户1";
    QTest::newRow("zero") << QByteArray("0") << "用户1";
    QTest::newRow("empty array") << QByteArray("[]") << "用户1";
    QTest::newRow("24 characters") << QByteArray::fromStdString("\"" + std::string(24, 'x') + "\"")
                                   << QString(24, 'x');
    const QString thirty = QStringLiteral("一二三四五六七八九十").repeated(3);
    // The blank in front pins the order of the steps: trim first, then cut. Cutting first would
    // keep the blank and 23 characters, and trimming would then leave 23 instead of 24.
    QTest::newRow("30 characters cut to 24") << ("\" " + thirty.toUtf8() + " \"") << thirty.left(24);
    // Each cat is one character but two UTF-16 units in a QString. The limit counts characters, so
    // 24 cats (48 units) must survive; a limit on units would leave only 12.
    const QString cats = QStringLiteral("🐱").repeated(30);
    QTest::newRow("astral characters count once") << ("\"" + cats.toUtf8() + "\"")
                                                  << QStringLiteral("🐱").repeated(24);
}

void TestServer::nickname_is_settled()
{
    QFETCH(QByteArray, nickname);
    QFETCH(QString, settled);
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto other = f.join("other");   // id 1 would be taken: use a fresh server per row
    QVERIFY(other);
    auto c = f.connect();
    QVERIFY(c);
    QByteArray body = R"({"type": "join")";
    // An empty QByteArray leaves the field out altogether. The "empty" row still sends one,
    // because its JSON text is the two quote characters.
    if (!nickname.isEmpty())
        body += R"(, "nickname": )" + nickname;
    body += "}";
    QVERIFY(c->send_body(body));
    const auto joined = c->read_type("joined");
    QVERIFY(joined);
    QString expected = settled;
    // Changes only the fallback rows, since no other expected name contains this text. The client
    // under test is the second connection, hence id 2.
    expected.replace("用户1", "用户2");
    QCOMPARE(qstr(joined->at("nickname")), expected);
    // The settled name has to be the same in all four places it reaches: the "joined" reply, the
    // notice to others, the relayed message and the stored row.
    const auto notice = other->read_type("system");
    QVERIFY(notice);
    QCOMPARE(qstr(notice->at("text")), expected + " 加入了群聊");
    QVERIFY(c->send_msg(chat("hi")));
    const auto msg = c->read_type("message");
    QVERIFY(msg);
    QCOMPARE(qstr(msg->at("nickname")), expected);
    QCOMPARE(qstr(f.history().at(0).at("nickname")), expected);
}

// Anything empty, of whatever type, gives the default avatar. Anything else is carried as it came,
// even when it is not an object. The expected texts are compared byte for byte with to_line()
// output, so key order and the blanks after colons and commas matter here.
void TestServer::avatar_defaults_data()
{
    QTest::addColumn<QByteArray>("avatar");   // JSON text; empty: absent
    QTest::addColumn<QByteArray>("carried");  // JSON text of the avatar in messages
    const QByteArray def = R"({"mode": "auto", "color": "#1565C0", "image": ""})";
    QTest::newRow("absent") << QByteArray() << def;
    QTest::newRow("empty object") << QByteArray("{}") << def;
    QTest::newRow("null") << QByteArray("null") << def;
    QTest::newRow("empty string") << QByteArray(R"("")") << def;
    // The input has no blanks and puts color before mode; the output gains blanks but keeps that
    // order and the unknown key "extra". A server that rebuilt the object from known fields would
    // fail this row.
    QTest::newRow("own object kept unchanged")
            << QByteArray(R"({"color":"#00ff00","mode":"color","extra":[1]})")
            << QByteArray(R"({"color": "#00ff00", "mode": "color", "extra": [1]})");
    QTest::newRow("not an object, kept") << QByteArray(R"("weird")") << QByteArray(R"("weird")");
}

void TestServer::avatar_defaults()
{
    QFETCH(QByteArray, avatar);
    QFETCH(QByteArray, carried);
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto c = f.connect();
    QVERIFY(c);
    QByteArray body = R"({"type": "join", "nickname": "a")";
    if (!avatar.isEmpty())
        body += R"(, "avatar": )" + avatar;
    body += "}";
    QVERIFY(c->send_body(body));
    QVERIFY(c->read_type("joined"));
    QVERIFY(c->send_msg(chat("x")));
    const auto msg = c->read_type("message");
    QVERIFY(msg);
    // The avatar is checked in the relayed message and again in the stored row, as either could
    // lose or reorder something on its own.
    QCOMPARE(QByteArray::fromStdString(to_line(msg->at("avatar"))), carried);
    QCOMPARE(QByteArray::fromStdString(to_line(f.history().at(0).at("avatar"))), carried);
}

void TestServer::arrival_and_departure_notices()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto a = f.join("甲");
    QVERIFY(a);
    QVERIFY(a->silent_for(QUIET_MS));   // no arrival notice of its own
    const double before = now_seconds();
    auto b = f.join("乙");
    QVERIFY(b);
    // read_json() takes the very next frame, whereas read_type() would pass over others on its
    // way. Using it here also shows that nothing else came before the notice.
    const auto arrival = a->read_json();
    QVERIFY(arrival);
    QCOMPARE(member_names(*arrival), QStringList({"type", "text", "ts"}));
    QCOMPARE(qstr(arrival->at("type")), QStringLiteral("system"));
    QCOMPARE(qstr(arrival->at("text")), QStringLiteral("乙 加入了群聊"));
    QVERIFY(arrival->at("ts").get<double>() >= before);
    QVERIFY(b->silent_for(QUIET_MS));

    {
        auto lurker = f.connect();   // never joins: its end is announced to nobody
        QVERIFY(lurker);
        QVERIFY(lurker->send_msg(Json {{"type", "hello"}}));
    }
    // The lurker's connection has closed at the end of its block, so this wait covers both its
    // unknown message and its departure.
    QVERIFY(a->silent_for(QUIET_MS));

    // Dropping the client closes its connection. There is no leave message in this test; the
    // server makes the departure notice from the close alone.
    b.reset();
    const auto departure = a->read_json();
    QVERIFY(departure);
    QCOMPARE(member_names(*departure), QStringList({"type", "text", "ts"}));
    QCOMPARE(qstr(departure->at("text")), QStringLiteral("乙 离开了群聊"));
    QVERIFY(f.history().empty());   // notices are never stored
}

void TestServer::nothing_counts_before_join()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto a = f.join("a");
    QVERIFY(a);
    auto c = f.connect();
    QVERIFY(c);
    QVERIFY(c->send_msg(chat("too early")));
    QVERIFY(c->send_msg(Json {{"type", "image"}, {"data", "QUJD"}, {"name", "x.png"}}));
    QVERIFY(c->silent_for(QUIET_MS));
    // No further wait is needed: the quiet time just spent on c also gave any stray relay time to
    // reach a.
    QVERIFY(a->silent_for(0));
    QVERIFY(f.history().empty());
    // The connection is still usable.
    QVERIFY(c->send_msg(Json {{"type", "join"}, {"nickname", "late"}}));
    QVERIFY(c->read_type("joined"));
}

void TestServer::chat_is_trimmed_stored_and_relayed()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    Json joined;
    auto [a, b] = f.join_pair(&joined);
    QVERIFY(a && b);
    // Only the ends are trimmed, and the ideographic space U+3000 counts as a blank there. The
    // line break, the quotes and the astral character inside must come through unchanged.
    QVERIFY(a->send_msg(chat(" \n 第一行\n\"第二行\" 🐱\u3000")));
    // a's next frame must already be its own message, so this counts on join_pair() having taken
    // b's arrival notice off a's stream.
    const auto mine = a->read_json();
    // b may first get a's own arrival notice when it joined while a's
    // handler was still announcing a.
    const auto theirs = b->read_type("message");
    QVERIFY(mine && theirs);
    // Sender and receiver get equal messages, time stamp and avatar included. The sender gets its
    // own chat back as well, which is how the other tests can wait for a message on the connection
    // that sent it.
    QCOMPARE(*mine, *theirs);
    QCOMPARE(member_names(*mine), QStringList({"type", "cid", "nickname", "kind", "text", "ts", "avatar"}));
    QCOMPARE(qstr(mine->at("type")), QStringLiteral("message"));
    QCOMPARE(mine->at("cid"), joined.at("cid"));
    QCOMPARE(qstr(mine->at("kind")), QStringLiteral("text"));
    QCOMPARE(qstr(mine->at("text")), QStringLiteral("第一行\n\"第二行\" 🐱"));
    const Json rows = f.history();
    QCOMPARE(rows.size(), std::size_t(1));
    // QCOMPARE on doubles is a relative comparison of about one part in 10^12, so for values near
    // 10^9 a difference of up to about a millisecond passes.
    QCOMPARE(rows.at(0).at("ts").get<double>(), mine->at("ts").get<double>());
    QCOMPARE(qstr(rows.at(0).at("text")), qstr(mine->at("text")));
    QCOMPARE(rows.at(0).at("cid").get<int>(), 1);
    // A row has the same columns for every kind of message, and the one that does not apply is
    // null rather than left out. For a picture, text is the null one.
    QVERIFY(rows.at(0).at("image").is_null());
}

void TestServer::blank_or_empty_chat_is_ignored_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("blanks only") << QByteArray(R"({"type": "chat", "text": " \u3000\n"})");
    QTest::newRow("empty text") << QByteArray(R"({"type": "chat", "text": ""})");
    QTest::newRow("no text") << QByteArray(R"({"type": "chat"})");
    QTest::newRow("null text") << QByteArray(R"({"type": "chat", "text": null})");
    QTest::newRow("false text") << QByteArray(R"({"type": "chat", "text": false})");
    QTest::newRow("image without data") << QByteArray(R"({"type": "image", "name": "x.png"})");
    // Empty data settles the matter before the name is looked at, so the numeric name does no
    // harm. With data present, a numeric name ends the connection.
    QTest::newRow("image with empty data, bad name") << QByteArray(R"({"type": "image", "data": "", "name": 5})");
}

void TestServer::blank_or_empty_chat_is_ignored()
{
    QFETCH(QByteArray, body);
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto a = f.join("a");
    QVERIFY(a);
    QVERIFY(a->send_body(body));
    QVERIFY(a->silent_for(QUIET_MS));
    QVERIFY(f.history().empty());
    // Silence alone would also fit a connection the server had closed or stopped reading. A chat
    // that comes back shows that the message was ignored and nothing more.
    QVERIFY(a->send_msg(chat("still here")));
    QVERIFY(a->read_type("message"));
}

void TestServer::image_is_stored_and_relayed_data()
{
    QTest::addColumn<QByteArray>("name");   // JSON text; empty: absent
    QTest::addColumn<QString>("relayed");
    QTest::newRow("absent") << QByteArray() << "image";
    QTest::newRow("empty") << QByteArray(R"("")") << "image";
    QTest::newRow("plain") << QByteArray(R"("猫.png")") << "猫.png";
    // Unlike nicknames and chat texts, picture names are not trimmed.
    QTest::newRow("blanks kept") << QByteArray(R"(" a.png ")") << " a.png ";
    const QString long_name = QStringLiteral("图片🐱").repeated(50);
    // The pattern is 3 characters but 4 UTF-16 units, and left() counts units. 64 characters are
    // 21 whole patterns (63) plus one more character, which is 21 * 4 + 1 = 85 units, or 64 + 21:
    // one extra unit for each of the 21 cats.
    QTest::newRow("100+ characters cut to 64") << ("\"" + long_name.toUtf8() + "\"")
                                               << QStringLiteral("图片🐱").repeated(22).left(64 + 21);
}

void TestServer::image_is_stored_and_relayed()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, relayed);
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto a = f.join("a");
    QVERIFY(a);
    // The data is plainly no base64 and still has to arrive unchanged, both in the message and in
    // the row: the server passes picture data on without decoding it.
    QByteArray body = R"({"type": "image", "data": "not base64 at all!")";
    if (!name.isEmpty())
        body += R"(, "name": )" + name;
    body += "}";
    QVERIFY(a->send_body(body));
    const auto msg = a->read_type("message");
    QVERIFY(msg);
    QCOMPARE(member_names(*msg), QStringList({"type", "cid", "nickname", "kind", "image", "name", "ts", "avatar"}));
    QCOMPARE(qstr(msg->at("kind")), QStringLiteral("image"));
    QCOMPARE(qstr(msg->at("image")), QStringLiteral("not base64 at all!"));
    QCOMPARE(qstr(msg->at("name")), relayed);
    // toUcs4() counts characters rather than UTF-16 units, so this checks the limit of 64
    // separately from the exact text compared above.
    QCOMPARE(QString::fromStdString(msg->at("name").get<std::string>()).toUcs4().size(),
             std::min<qsizetype>(64, relayed.toUcs4().size()));
    const Json rows = f.history();
    QCOMPARE(rows.size(), std::size_t(1));
    // The name goes out only with the live message. It is not stored, so a member who joins later
    // finds the picture in the history without it.
    QVERIFY(!rows.at(0).contains("name"));
    QCOMPARE(qstr(rows.at(0).at("kind")), QStringLiteral("image"));
    QCOMPARE(qstr(rows.at(0).at("image")), QStringLiteral("not base64 at all!"));
    QVERIFY(rows.at(0).at("text").is_null());
    QCOMPARE(rows.at(0).at("ts").get<double>(), msg->at("ts").get<double>());
}

void TestServer::avatar_relay_before_join()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto [a, b] = f.join_pair();
    QVERIFY(a && b);
    auto c = f.connect();   // id 3, never joins
    QVERIFY(c);
    const Json avatar {{"mode", "color"}, {"color", "#ABCDEF"}, {"image", ""}};
    // Unlike chat and pictures, an avatar change is relayed even from a connection that has not
    // joined. The others then know the sender only by its cid.
    QVERIFY(c->send_msg(Json {{"type", "avatar"}, {"avatar", avatar}}));
    for (RawFrameConn* m : {a.get(), b.get()}) {
        const auto relay = m->read_json();
        QVERIFY(relay);
        QCOMPARE(member_names(*relay), QStringList({"type", "cid", "avatar"}));
        QCOMPARE(relay->at("cid").get<int>(), 3);
        QCOMPARE(relay->at("avatar"), avatar);
    }
    QVERIFY(c->silent_for(QUIET_MS));   // never to the sender
    // An empty avatar is relayed as the default one.
    QVERIFY(c->send_msg(Json {{"type", "avatar"}, {"avatar", Json::object()}}));
    QCOMPARE(a->read_type("avatar")->at("avatar"), default_avatar());
    // The joined members' table did not change: a's messages keep its avatar.
    QVERIFY(a->send_msg(chat("x")));
    QCOMPARE(a->read_type("message")->at("avatar"), default_avatar());
}

void TestServer::avatar_change_applies_to_later_messages()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto [a, b] = f.join_pair();
    QVERIFY(a && b);
    QVERIFY(a->send_msg(chat("before")));
    QVERIFY(a->read_type("message"));
    // Both members read the first message here, so that the next frame b reads can only be the
    // avatar relay.
    QVERIFY(b->read_type("message"));
    // A whole 1×1 PNG: pictures that are no PNG or JPEG are not taken.
    const Json avatar {{"mode", "image"}, {"color", "#1565C0"},
                       {"image", "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAC0lEQVR4nGNgAAIAAAUAAXpeqz8AAAAASUVORK5CYII="}};
    QVERIFY(a->send_msg(Json {{"type", "avatar"}, {"avatar", avatar}}));
    const auto relay = b->read_json();
    QVERIFY(relay);
    QCOMPARE(qstr(relay->at("type")), QStringLiteral("avatar"));
    QVERIFY(a->silent_for(QUIET_MS));
    QVERIFY(a->send_msg(chat("after")));
    QCOMPARE(b->read_type("message")->at("avatar"), avatar);
    const Json rows = f.history();
    // Each row keeps the avatar its sender had when the message was stored. A later change does
    // not reach back to row 0, and the history sent to a newcomer shows the same two avatars.
    QCOMPARE(rows.at(0).at("avatar"), default_avatar());
    QCOMPARE(rows.at(1).at("avatar"), avatar);
    Json joined;
    auto c = f.join("c", &joined);
    QVERIFY(c);
    QCOMPARE(joined.at("history").at(0).at("avatar"), default_avatar());
    QCOMPARE(joined.at("history").at(1).at("avatar"), avatar);
}

void TestServer::second_join_on_one_connection()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto a = f.join("a");
    Json first;
    auto b = f.join("b", &first);
    QVERIFY(a && b);
    // Takes b's first arrival off the stream, so that the next notice a reads belongs to the
    // second join.
    QCOMPARE(qstr(a->read_json()->at("text")), QStringLiteral("b 加入了群聊"));
    QVERIFY(b->send_msg(chat("one")));
    QVERIFY(b->read_type("message"));
    QVERIFY(a->read_type("message"));
    // Joining again keeps the connection's id but takes the new nickname and sends "joined" with
    // the current history again. The others see another arrival, under the new name, and no
    // departure of the old one; the final departure uses the latest name.
    QVERIFY(b->send_msg(Json {{"type", "join"}, {"nickname", "bee"}}));
    const auto second = b->read_json();
    QVERIFY(second);
    QCOMPARE(qstr(second->at("type")), QStringLiteral("joined"));
    QCOMPARE(second->at("cid"), first.at("cid"));
    QCOMPARE(qstr(second->at("nickname")), QStringLiteral("bee"));
    QCOMPARE(second->at("history").size(), std::size_t(1));
    QCOMPARE(qstr(a->read_json()->at("text")), QStringLiteral("bee 加入了群聊"));
    QVERIFY(a->silent_for(QUIET_MS));   // no departure for "b"
    QVERIFY(b->send_msg(chat("two")));
    QCOMPARE(qstr(a->read_type("message")->at("nickname")), QStringLiteral("bee"));
    b.reset();
    QCOMPARE(qstr(a->read_type("system")->at("text")), QStringLiteral("bee 离开了群聊"));
}

// The rows with join_first false either carry the bad value in the join itself or show that a bad
// frame is fatal before joining too. Values that are merely empty, such as false or null, are not
// listed here because they are accepted or ignored.
void TestServer::malformed_message_ends_only_that_connection_data()
{
    QTest::addColumn<bool>("join_first");
    QTest::addColumn<QByteArray>("frame");   // raw bytes sent
    QTest::newRow("nickname number") << false << frame_bytes(R"({"type": "join", "nickname": 5})");
    QTest::newRow("nickname true") << false << frame_bytes(R"({"type": "join", "nickname": true})");
    QTest::newRow("nickname array") << false << frame_bytes(R"({"type": "join", "nickname": ["a"]})");
    QTest::newRow("nickname object") << false << frame_bytes(R"({"type": "join", "nickname": {"a": 1}})");
    QTest::newRow("rejoin nickname number") << true << frame_bytes(R"({"type": "join", "nickname": 1.5})");
    QTest::newRow("text number") << true << frame_bytes(R"({"type": "chat", "text": 7})");
    QTest::newRow("text array") << true << frame_bytes(R"({"type": "chat", "text": ["hi"]})");
    QTest::newRow("data number") << true << frame_bytes(R"({"type": "image", "data": 1})");
    QTest::newRow("data object") << true << frame_bytes(R"({"type": "image", "data": {"a": 1}})");
    QTest::newRow("name number") << true << frame_bytes(R"({"type": "image", "data": "QQ==", "name": 3})");
    QTest::newRow("array frame") << true << frame_bytes(R"([{"type": "chat", "text": "x"}])");
    QTest::newRow("string frame") << true << frame_bytes(R"("chat")");
    QTest::newRow("not JSON") << true << frame_bytes("{type: chat}");
    // This row and the next use ordinary literals because the hex escapes must become real bytes.
    // In a raw literal they would be sent as backslash text.
    QTest::newRow("byte order mark") << true << frame_bytes("\xEF\xBB\xBF{\"type\": \"chat\"}");
    QTest::newRow("0xFF byte") << true << frame_bytes("{\"type\": \"chat\", \"text\": \"\xFF\"}");
    // A header with no body at all: a length of 0 is refused in itself, not read as an empty
    // message.
    QTest::newRow("length 0") << true << frame_header(0);
    // Only two bytes follow a header that announces MAX_FRAME + 1. The server must therefore
    // refuse on the length alone; if it waited for the announced body, wait_closed() would not see
    // the connection end.
    QTest::newRow("length above MAX_FRAME") << true << frame_header(MAX_FRAME + 1) + "{}";
    QTest::newRow("array frame before join") << false << frame_bytes("[]");
}

void TestServer::malformed_message_ends_only_that_connection()
{
    QFETCH(bool, join_first);
    QFETCH(QByteArray, frame);
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto a = f.join("a");
    QVERIFY(a);
    std::unique_ptr<RawFrameConn> bad = join_first ? f.join("bad") : f.connect();
    QVERIFY(bad);
    // Only a joined client was announced, so only then is there an arrival to take off a's stream.
    // Without this read the departure check below would find the arrival instead.
    if (join_first)
        QVERIFY(a->read_type("system"));
    QVERIFY(bad->send_raw(frame));
    QVERIFY(bad->wait_closed());
    if (join_first) {
        const auto notice = a->read_json();
        QVERIFY(notice);
        QCOMPARE(qstr(notice->at("text")), QStringLiteral("bad 离开了群聊"));
    }
    // For a client that never joined, this is the check that its end was announced to nobody.
    QVERIFY(a->silent_for(QUIET_MS));
    QVERIFY(f.history().empty());
    QVERIFY(a->send_msg(chat("fine")));
    QVERIFY(a->read_type("message"));
}

void TestServer::unknown_types_are_ignored()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto a = f.join("a");
    QVERIFY(a);
    // Besides unknown names, the list covers a missing type, a type that is no string, types the
    // server itself sends, and a wrong case, which shows that types are matched exactly. None of
    // them ends the connection, unlike a wrongly typed field in a known message.
    for (const char* body : {R"({"type": "dance"})", R"({"text": "no type"})", R"({"type": 3})",
                             R"({"type": "message", "text": "wrong way"})", R"({"type": "joined"})",
                             R"({"type": "system", "text": "x"})", R"({"type": "CHAT", "text": "x"})"})
        QVERIFY(a->send_json(body));
    QVERIFY(a->silent_for(QUIET_MS));
    QVERIFY(f.history().empty());
    QVERIFY(a->send_msg(chat("x")));
    QCOMPARE(qstr(a->read_json()->at("type")), QStringLiteral("message"));
}

void TestServer::history_is_capped_and_ordered()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    // Writes straight to the server's database, without a connection or a relay. In a fresh
    // database the ids run from 1, so id and text carry the same number, which the checks below
    // use.
    for (int i = 1; i <= 250; ++i) {
        NewRow r;
        r.room = std::string(DEFAULT_ROOM);
        r.kind = std::string(KIND_TEXT);
        r.nickname = "n";
        r.text = std::to_string(i);
        r.cid = 1;
        r.avatar = default_avatar();
        QVERIFY(f.server->db()->add(r));
    }
    // Added last, so a query that forgot to filter by room would return this row as the newest one
    // and push out one that belongs.
    NewRow other;
    other.room = "elsewhere";
    other.kind = std::string(KIND_TEXT);
    other.text = "other room";
    QVERIFY(f.server->db()->add(other));
    Json joined;
    auto a = f.join("a", &joined);
    QVERIFY(a);
    const Json& history = joined.at("history");
    QCOMPARE(history.size(), std::size_t(HISTORY_LIMIT));
    for (int i = 0; i < HISTORY_LIMIT; ++i) {
        // The newest rows are kept and sent oldest first. The 51 is 250 - 200 + 1, so it fits a
        // HISTORY_LIMIT of 200 and has to move with that constant or with the number of rows
        // added.
        QCOMPARE(history.at(std::size_t(i)).at("id").get<int>(), 51 + i);
        QCOMPARE(qstr(history.at(std::size_t(i)).at("text")), QString::number(51 + i));
    }
    QCOMPARE(member_names(history.at(0)),
             QStringList({"id", "room", "cid", "nickname", "kind", "text", "image", "avatar", "ts"}));
    QCOMPARE(history.at(0).at("avatar"), default_avatar());
}

void TestServer::joined_is_the_first_frame_a_newcomer_gets()
{
    // While a member chats without pause, every newcomer must see its
    // "joined" before any message.
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto talker = f.join("talker");
    QVERIFY(talker);
    std::atomic<bool> done {false};
    // The chatter owns its connection, so no other thread touches that socket. It only sends and
    // does not read what the server relays to it. The bound on the loop ends the flood even if
    // done is never set.
    std::thread chatter([&] {
        RawFrameConn c;
        if (!c.connect_to(f.port()) || !c.send_msg(Json {{"type", "join"}, {"nickname", "chatter"}}))
            return;
        for (int i = 0; !done.load() && i < 100000; ++i)
            if (!c.send_msg(chat("m" + std::to_string(i))))
                return;
    });
    for (int round = 0; round < 20; ++round) {
        auto c = f.connect();
        QVERIFY(c);
        QVERIFY(c->send_msg(Json {{"type", "join"}, {"nickname", "new"}}));
        // This has to be read_json(): read_type("joined") would skip a message that came too early
        // and hide the very fault this test looks for.
        const auto first = c->read_json();
        QVERIFY(first);
        QCOMPARE(qstr(first->at("type")), QStringLiteral("joined"));
    }
    // Set before join(), which would otherwise wait until the chatter had sent its whole run of
    // messages or lost its connection.
    done = true;
    chatter.join();
}

void TestServer::deep_avatar_does_not_lock_newcomers_out()
{
    // The deepest avatar a "join" may carry: its messages are still within
    // the readers' nesting limit, but inside "joined" its history row would
    // not be.
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    // Every enclosing level counts. Inside a "join" or a "message" the object adds one, giving
    // exactly MAX_JSON_DEPTH. Inside "joined" there are three levels around it (the frame, the
    // history array and the row), giving MAX_JSON_DEPTH + 2, which a newcomer's reader would
    // refuse.
    const int depth = MAX_JSON_DEPTH - 1;
    const std::string deep = std::string(std::size_t(depth), '[') + std::string(std::size_t(depth), ']');
    auto a = f.connect();
    QVERIFY(a);
    QVERIFY(a->send_json(R"({"type": "join", "nickname": "deep", "avatar": )" + deep + "}"));
    QVERIFY(a->read_type("joined"));
    QVERIFY(a->send_msg(chat("hello")));
    const auto msg = a->read_type("message");   // the reader refuses anything deeper than the limit
    QVERIFY(msg);
    QVERIFY(msg->at("avatar").is_array());
    Json joined;
    auto b = f.join("b", &joined);
    QVERIFY(b);
    const Json& row = joined.at("history").at(0);
    QCOMPARE(qstr(row.at("text")), QStringLiteral("hello"));
    // In the history the avatar arrives as a string holding its JSON text, which adds no nesting,
    // so b can read the frame and still gets the full value. The live message above carried the
    // real array.
    QVERIFY(row.at("avatar").is_string());
    QCOMPARE(row.at("avatar").get<std::string>(), deep);
}

void TestServer::port_in_use_is_reported()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    QTemporaryDir dir;
    std::string error;
    auto second = ChatServer::create(dir.filePath("x.db").toStdString(), f.port(), "default", "127.0.0.1", &error);
    QVERIFY(second);
    // create() succeeds with a port that is taken; the conflict shows only in start(), which must
    // return false and name the port in its error. The second server has its own directory, so the
    // port is all the two could clash over.
    QVERIFY(!second->start(&error));
    QVERIFY(!error.empty());
    QVERIFY(QString::fromStdString(error).contains(QString::number(f.port())));
    // The first server is unaffected.
    auto a = f.join("a");
    QVERIFY(a);
    // And a name that is no local address fails too.
    auto third = ChatServer::create(dir.filePath("y.db").toStdString(), 0, "default", "192.0.2.1", &error);
    QVERIFY(third);
    QVERIFY(!third->start(&error));
}

void TestServer::stop_ends_every_connection()
{
    ServerFixture f;
    QVERIFY2(f.start(), f.error.c_str());
    auto [a, b] = f.join_pair();
    QVERIFY(a && b);
    auto unjoined = f.connect();
    QVERIFY(unjoined);
    QVERIFY(b->send_msg(chat("kept")));
    // Waits until the chat has been relayed before stopping. Otherwise stop() might come before
    // the server had handled it, and the row expected below would be missing.
    QVERIFY(a->read_type("message"));
    const std::uint16_t port = f.port();
    const std::string path = f.dir.filePath("chatlog_host.db").toStdString();
    f.server->stop();
    // Members, joined or not, are told by the close; nobody new gets in.
    QVERIFY(a->wait_closed());
    QVERIFY(b->wait_closed());
    QVERIFY(unjoined->wait_closed());
    RawFrameConn late;
    QVERIFY(!late.connect_to(port, 1000));
    // What was relayed is in the log, and the file is free for another server.
    auto again = ChatServer::create(path, port, "default", "127.0.0.1");
    QVERIFY(again);
    const auto rows = again->db()->recent("default");
    QVERIFY(rows && rows->size() == 1);
    QCOMPARE(qstr(rows->at(0).at("text")), QStringLiteral("kept"));
    QVERIFY(again->start());
    again->stop();
}

namespace {

// Threads of this process right now (Linux); -1 where it cannot be told.
// Under wine the path reaches the Linux process, whose threads include
// wine's own, which come and go as they like: not counted.
int thread_count()
{
#ifdef _WIN32
    return -1;
#else
    QDir tasks(QStringLiteral("/proc/self/task"));
    if (!tasks.exists())
        return -1;
    // Linux shows one directory per thread here. The entries "." and ".." are left out, as they
    // would add 2 to the count.
    return int(tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
#endif
}

} // namespace

void TestServer::stop_leaves_no_worker_running()
{
    // Taken before the fixture exists, so that threads the process already has are not blamed on
    // the server.
    const int before = thread_count();
    if (before < 0)
        QSKIP("threads cannot be counted on this platform");
    {
        ServerFixture f;
        QVERIFY2(f.start(), f.error.c_str());
        auto a = f.join("a");
        auto b = f.join("b");
        QVERIFY(a && b);
        // The member list has a worker of its own. Waiting for the reply makes sure the worker has
        // really been used before stop() is tested.
        QVERIFY(a->send_msg(Json {{"type", "members"}}));
        QVERIFY(a->read_type("members"));
        auto unjoined = f.connect();
        QVERIFY(unjoined);
        QVERIFY(thread_count() > before);
        f.server->stop();
        // Accept, handlers, writers and the member list worker are joined
        // by the time stop() returns; the connections are still ours.
        QCOMPARE(thread_count(), before);
    }
    // Checked again once the clients and the fixture are gone, so that tearing down a server
    // already stopped leaves nothing running either.
    QCOMPARE(thread_count(), before);
}

// Supplies main() with a QCoreApplication and no GUI, so the tests run without a display. The moc
// file is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestServer)
#include "tst_server.moc"
