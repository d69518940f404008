// The server keeps the texts of its newest rows for "joined". Whatever the
// path that filled them (read from the file, appended after a store), the
// frame must be byte for byte what the rows read back from the file give,
// and a change made through another connection to the file must show.

#include "tst_server_fixture.h"

#include "protocol/frame.h"

#include <QtTest>

#include <sqlite3.h>

using namespace quorrin;
using namespace quorrin::test;

namespace {

constexpr int BIG_WAIT_MS = 120000;

// The group's identity as the file keeps it.
std::string stored_group_id(const std::string& path)
{
    sqlite3* conn = nullptr;
    std::string id;
    if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(conn, "SELECT value FROM group_info WHERE key='group_id'", -1, &q, nullptr) == SQLITE_OK
            && sqlite3_step(q) == SQLITE_ROW)
            id = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
        sqlite3_finalize(q);
    }
    sqlite3_close_v2(conn);
    return id;
}

// The body of "joined" built from the file itself, through a connection of
// its own: the rows as recent() gives them, a too deep avatar as its text,
// the oldest rows left out until the body fits.
QByteArray expected_joined(const std::string& path, int cid, const std::string& nickname)
{
    auto db = ChatDB::open(path);
    if (!db)
        return {};
    const Json rows = db->recent(std::string(DEFAULT_ROOM), HISTORY_LIMIT).value_or(Json::array());
    const std::vector<std::string> texts = relayed_row_texts(rows);
    const Json head {{"type", "joined"}, {"cid", cid}, {"nickname", nickname}, {"history", Json::array()}};
    const std::string prefix = to_line(head).substr(0, to_line(head).size() - 2);
    std::size_t first = 0;
    while (true) {
        std::string body = prefix;
        for (std::size_t i = first; i < texts.size(); ++i)
            body += (i > first ? ", " : "") + texts[i];
        body += "], \"group_id\": " + to_line(Json(stored_group_id(path))) + "}";
        if (body.size() <= MAX_FRAME || first == texts.size())
            return QByteArray::fromStdString(body);
        ++first;
    }
}

// Reads `c`'s frames until the relayed message whose text is `text`, so
// that it is stored: messages others posted before it come first.
bool relayed(RawFrameConn& c, const std::string& text)
{
    while (auto message = c.read_type("message")) {
        if (message->contains("text") && message->at("text") == text)
            return true;
    }
    return false;
}

std::string deep_array(int depth)
{
    return std::string(std::size_t(depth), '[') + std::string(std::size_t(depth), ']');
}

} // namespace

class TestServerHistory : public QObject {
    Q_OBJECT
private slots:
    void joined_matches_the_file_whatever_changed_it();
    void pictures_up_to_the_cap_match_the_file();
};

void TestServerHistory::joined_matches_the_file_whatever_changed_it()
{
    ServerFixture fx;
    QVERIFY2(fx.start(), fx.error.c_str());
    const std::string path = fx.server->db()->path();
    int next_cid = 1;
    // Joins as a new member and compares the "joined" body with the file.
    const auto check = [&](const char* step) -> bool {
        auto c = fx.connect();
        const int cid = next_cid++;
        if (!c || !c->send_msg(Json {{"type", "join"}, {"nickname", "看客"}}))
            return false;
        const auto body = c->read_body(BIG_WAIT_MS, MAX_FRAME);
        const QByteArray expected = expected_joined(path, cid, "看客");
        if (!body || *body != expected) {
            qWarning("%s: joined differs (%lld bytes, expected %lld)", step,
                     body ? qlonglong(body->size()) : -1LL, qlonglong(expected.size()));
            return false;
        }
        return true;
    };

    QVERIFY(check("empty"));   // texts taken from the (empty) file
    auto a = fx.connect();
    ++next_cid;
    QVERIFY(a && a->send_msg(Json {{"type", "join"}, {"nickname", "甲"}, {"avatar", {{"mode", "color"}, {"color", "#123456"}, {"image", ""}}}}));
    QVERIFY(a->read_type("joined"));
    // Appended after stores: texts, a picture, escapes and astral text,
    // then avatars that read back differently from how they were given.
    QVERIFY(a->send_msg(chat("第一条 \"引号\" \\ \t \U0001F600")));
    QVERIFY(a->send_msg(Json {{"type", "image"}, {"data", "iVBORw0KGgo="}, {"name", "图.png"}}));
    QVERIFY(a->send_msg(Json {{"type", "avatar"}, {"avatar", "{\"mode\": \"auto\"}"}}));   // text that is JSON
    QVERIFY(a->send_msg(chat("avatar given as JSON text")));
    QVERIFY(a->send_msg(Json {{"type", "avatar"}, {"avatar", 7}}));
    QVERIFY(a->send_msg(chat("avatar a number")));
    QVERIFY(a->send_msg(Json {{"type", "avatar"}, {"avatar", "{broken"}}));
    QVERIFY(a->send_msg(chat("avatar broken JSON text")));
    QVERIFY(relayed(*a, "avatar broken JSON text"));
    QVERIFY(check("appended"));

    // Another connection to the file, in this process: bytes that are not
    // UTF-8 and a deep avatar text.
    {
        auto other = ChatDB::open(path);
        QVERIFY(other);
        NewRow row;
        row.room = std::string(DEFAULT_ROOM);
        row.kind = std::string(KIND_TEXT);
        row.nickname = "外\xFF";
        row.text = "a\xC3(b";
        row.cid = 99;
        row.avatar = deep_array(509);
        QVERIFY(other->add(row));
    }
    QVERIFY(check("written by another connection"));

    // The server's own connection, outside the handlers.
    NewRow own;
    own.room = std::string(DEFAULT_ROOM);
    own.kind = std::string(KIND_TEXT);
    own.text = "written beside the handlers";
    QVERIFY(fx.server->db()->add(own));
    QVERIFY(check("written through the server's store"));

    // A member whose avatar is as deep as a join may carry.
    auto deep = fx.connect();
    ++next_cid;
    QVERIFY(deep && deep->send_json(R"({"type": "join", "nickname": "深", "avatar": )" + deep_array(511) + "}"));
    QVERIFY(deep->read_type("joined"));
    QVERIFY(deep->send_msg(chat("deep")));
    QVERIFY(relayed(*deep, "deep"));
    QVERIFY(check("deep avatar"));

    // More than HISTORY_LIMIT rows in one burst: only the newest stay.
    QByteArray burst;
    for (int i = 0; i < HISTORY_LIMIT + 30; ++i)
        burst += frame_bytes(QByteArray::fromStdString(to_line(chat("批 " + std::to_string(i)))));
    QVERIFY(a->send_raw(burst));
    // 甲 also hears 深's message before the burst's.
    QVERIFY(relayed(*a, "批 " + std::to_string(HISTORY_LIMIT + 29)));
    QVERIFY(check("beyond HISTORY_LIMIT"));

    {
        auto other = ChatDB::open(path);
        QVERIFY(other && other->clear_room(std::string(DEFAULT_ROOM)));
    }
    QVERIFY(check("cleared by another connection"));

    // A column this version does not write (a later version's file): the
    // texts of rows stored since come from the file, not from the frames.
    {
        sqlite3* conn = nullptr;
        QCOMPARE(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
        const int altered = sqlite3_exec(conn, "ALTER TABLE messages ADD COLUMN mood TEXT DEFAULT 'calm'",
                                         nullptr, nullptr, nullptr);
        sqlite3_close_v2(conn);
        QCOMPARE(altered, SQLITE_OK);
    }
    QVERIFY(check("a column added by another program"));
    QVERIFY(a->send_msg(chat("after the new column")));
    QVERIFY(relayed(*a, "after the new column"));
    QVERIFY(check("appended with a column this version does not write"));
}

void TestServerHistory::pictures_up_to_the_cap_match_the_file()
{
    ServerFixture fx;
    QVERIFY2(fx.start(), fx.error.c_str());
    auto a = fx.join("画家");
    QVERIFY(a);
    // Fourteen pictures of the largest size: twelve already pass MAX_FRAME.
    const std::string data(5592408, 'P');
    for (int i = 0; i < 14; ++i) {
        QVERIFY(a->send_msg(Json {{"type", "image"}, {"data", std::to_string(i) + data}, {"name", "p.png"}}));
        QVERIFY(a->read_type("message", BIG_WAIT_MS));
    }
    auto c = fx.connect();
    QVERIFY(c && c->send_msg(Json {{"type", "join"}, {"nickname", "后来者"}}));
    const auto body = c->read_body(BIG_WAIT_MS, MAX_FRAME);
    QVERIFY(body);
    const QByteArray expected = expected_joined(fx.server->db()->path(), 2, "后来者");
    QCOMPARE(body->size(), expected.size());
    QVERIFY(*body == expected);
    QCOMPARE(parse_json(body->toStdString())->at("history").size(), std::size_t(11));
}

QTEST_GUILESS_MAIN(TestServerHistory)
#include "tst_server_history.moc"
