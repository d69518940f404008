// Older rows on request: {"type": "history", "before": ID} from a member,
// answered by the group server in one frame of the rows below ID. Against
// a real server on 127.0.0.1 (paging back, pictures, bad requests, floods)
// and against a scripted host, old (ignores the request) or odd (answers
// that cannot be trusted).

#include "tst_server_fixture.h"

#include "network/client.h"
#include "protocol/frame.h"
#include "storage/db.h"
#include "support/client_support.h"
#include "support/net_support.h"

#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <limits>

using namespace quorrin;
using namespace quorrin::test;

namespace {

constexpr int BIG_WAIT_MS = 120000;

QByteArray bytes(const std::string& text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

NewRow text_row(int cid, const std::string& text, double ts, const Json& avatar = nullptr)
{
    NewRow row;
    row.room = std::string(DEFAULT_ROOM);
    row.kind = std::string(KIND_TEXT);
    row.nickname = "甲";
    row.text = text;
    row.ts = ts;
    row.cid = cid;
    row.avatar = avatar;
    return row;
}

NewRow picture_row(int cid, std::size_t size, double ts, char fill = 'A')
{
    NewRow row = text_row(cid, "", ts);
    row.kind = std::string(KIND_IMAGE);
    row.text = nullptr;
    row.image = std::string(size, fill);
    return row;
}

// Stores `count` texts "第N条" into the server's log; their ids are 1..count.
bool fill_texts(ChatServer& server, int count)
{
    std::vector<NewRow> rows;
    for (int i = 1; i <= count; ++i)
        rows.push_back(text_row(1 + i % 3, "第" + std::to_string(i) + "条", 1700000000.0 + i));
    return server.db()->add_many_ids(rows, nullptr, nullptr).has_value();
}

Json request(std::int64_t before)
{
    return Json {{"type", "history"}, {"before", before}};
}

// The body the server must write for the rows below `before`, built from
// the file through a connection of its own: rows as before() reads them,
// a too deep avatar as its text, the oldest left out until it fits.
std::string expected_answer(const std::string& path, std::int64_t before)
{
    auto db = ChatDB::open(path);
    if (!db)
        return {};
    const Json rows = db->before(std::string(DEFAULT_ROOM), before, HISTORY_LIMIT).value_or(Json::array());
    const std::vector<std::string> texts = relayed_row_texts(rows);
    const std::string prefix = "{\"type\": \"history\", \"before\": " + std::to_string(before) + ", \"history\": [";
    for (std::size_t first = 0;; ++first) {
        std::string body = prefix;
        for (std::size_t i = first; i < texts.size(); ++i)
            body += (i > first ? ", " : "") + texts[i];
        body += "]}";
        if (body.size() <= MAX_FRAME || first == texts.size())
            return body;
    }
}

QList<qint64> ids_of(const Json& rows)
{
    QList<qint64> out;
    for (const Json& row : rows)
        out << row.value("id", qint64(-1));
    return out;
}

QList<qint64> id_range(qint64 first, qint64 last)
{
    QList<qint64> out;
    for (qint64 id = first; id <= last; ++id)
        out << id;
    return out;
}

// The (text, time) of each row: what a member's log and the host's share.
QList<QPair<QString, double>> contents(const Json& rows)
{
    QList<QPair<QString, double>> out;
    for (const Json& row : rows)
        out << qMakePair(QString::fromStdString(row.value("text", std::string())), row.value("ts", 0.0));
    return out;
}

template <typename T>
QList<T> sorted(QList<T> list)
{
    std::sort(list.begin(), list.end());
    return list;
}

// Records older_received of one client.
struct OlderRecorder : QObject {
    explicit OlderRecorder(ChatClient* client)
    {
        connect(client, &ChatClient::older_received, this,
                [this](qint64 before, const std::vector<ChatItem>& items) {
                    if (QThread::currentThread() != thread())
                        on_own_thread = false;
                    befores << before;
                    QList<qint64> ids;
                    for (const ChatItem& item : items)
                        ids << item.id.value_or(-1);
                    answers << ids;
                });
        connect(client, &ChatClient::message_received, this, [this](const ChatItem& item) { messages << item; });
        // Counted only: the history itself is not this recorder's concern.
        connect(client, &ChatClient::history_received, this, [this] { ++histories; });
    }
    QList<qint64> befores;
    QList<QList<qint64>> answers;   // the ids of each answer's items
    QList<ChatItem> messages;
    int histories = 0;
    bool on_own_thread = true;
};

// One client against a scripted host that answers by hand.
struct ScriptedHost {
    QTemporaryDir dir;
    RawListener listener;
    std::unique_ptr<OlderRecorder> rec;   // outlives the client
    std::unique_ptr<ClientRecorder> events;
    std::unique_ptr<ChatClient> client;
    std::unique_ptr<RawFrameConn> conn;

    // Listens, starts the client and reads its join frame.
    bool connected()
    {
        if (!dir.isValid() || !listener.listen())
            return false;
        client = make_client(dir, listener.port());
        if (!client)
            return false;
        rec = std::make_unique<OlderRecorder>(client.get());
        events = std::make_unique<ClientRecorder>(client.get());
        client->start();
        conn = listener.accept_one();
        return conn && conn->read_type("join").has_value();
    }

    // Connected, then "joined" with `history`, delivered to the window.
    bool joined(const Json& history)
    {
        if (!connected() || !conn->send_msg(joined_msg(1, history)))
            return false;
        return QTest::qWaitFor([&] { return events->events.contains("history"); }, NET_WAIT_MS);
    }

    // A "message" the host relays comes through: the connection is intact.
    bool still_reads()
    {
        const qsizetype seen = rec->messages.size();
        Json msg {{"type", "message"}, {"cid", 2}, {"nickname", "乙"}, {"kind", "text"},
                  {"text", "还在"}, {"ts", 1800000000.0}, {"avatar", default_avatar()}};
        if (!conn->send_msg(msg))
            return false;
        return QTest::qWaitFor([&] { return rec->messages.size() > seen; }, NET_WAIT_MS);
    }
};

// Rows 5, 6, 7 as a host hands them on.
Json three_rows()
{
    return Json::array({history_row(5, 1, "甲", "五", 1700000005.0), history_row(6, 2, "乙", "六", 1700000006.0),
                        history_row(7, 1, "甲", "七", 1700000007.0)});
}

} // namespace

class TestOlderHistory : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    // Server.
    void pages_back_to_an_empty_answer_data();
    void pages_back_to_an_empty_answer();
    void answer_rows_are_those_of_joined_data();
    void answer_rows_are_those_of_joined();
    void pictures_stay_within_one_frame_data();
    void pictures_stay_within_one_frame();
    void unreadable_requests_are_ignored_data();
    void unreadable_requests_are_ignored();
    void request_before_join_is_ignored();
    void repeated_requests_take_turns();

    // Client.
    void client_pages_back_into_its_log();
    void request_goes_out_once_joined();
    void old_host_ignores_the_request();
    void odd_answers_add_nothing_twice_data();
    void odd_answers_add_nothing_twice();
};

void TestOlderHistory::initTestCase()
{
    static QTemporaryDir home;
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
}

void TestOlderHistory::pages_back_to_an_empty_answer_data()
{
    QTest::addColumn<int>("stored");
    QTest::addColumn<QList<int>>("pages");   // rows of each answer, newest page first
    QTest::newRow("450 rows") << 450 << QList<int>({200, 50, 0});
    QTest::newRow("401 rows") << 401 << QList<int>({200, 1, 0});
    QTest::newRow("400 rows") << 400 << QList<int>({200, 0});
    QTest::newRow("200 rows") << 200 << QList<int>({0});
}

void TestOlderHistory::pages_back_to_an_empty_answer()
{
    QFETCH(int, stored);
    QFETCH(QList<int>, pages);
    ServerFixture fx;
    QVERIFY2(fx.start(), fx.error.c_str());
    QVERIFY(fill_texts(*fx.server, stored));
    Json joined;
    auto c = fx.join("翻页", &joined);
    QVERIFY(c);
    QCOMPARE(ids_of(joined["history"]), id_range(stored - HISTORY_LIMIT + 1, stored));

    qint64 oldest = joined["history"].front()["id"].get<qint64>();
    for (const int rows : pages) {
        QVERIFY(c->send_msg(request(oldest)));
        const auto body = c->read_body();
        QVERIFY(body);
        QCOMPARE(*body, bytes(expected_answer(fx.server->db()->path(), oldest)));
        const Json answer = *parse_json(body->toStdString());
        QCOMPARE(member_names(answer), QStringList({"type", "before", "history"}));
        QCOMPARE(answer["before"].get<qint64>(), oldest);
        QCOMPARE(ids_of(answer["history"]), id_range(oldest - rows, oldest - 1));
        if (rows > 0)
            oldest = answer["history"].front()["id"].get<qint64>();
    }
    // Still a member: a text goes round.
    QVERIFY(c->send_msg(chat("翻完了")));
    QVERIFY(c->read_type("message"));
}

void TestOlderHistory::answer_rows_are_those_of_joined_data()
{
    QTest::addColumn<Json>("avatar");   // as stored with the rows
    QTest::newRow("object") << Json {{"mode", "color"}, {"color", "#123456"}, {"image", ""}};
    QTest::newRow("JSON text") << Json("{\"mode\": \"auto\"}");
    QTest::newRow("broken text") << Json("{broken");
    QTest::newRow("none") << Json();
    QTest::newRow("nested too deep for a frame")
            << Json(std::string(509, '[') + std::string(509, ']'));
}

void TestOlderHistory::answer_rows_are_those_of_joined()
{
    QFETCH(Json, avatar);
    ServerFixture fx;
    QVERIFY2(fx.start(), fx.error.c_str());
    std::vector<NewRow> rows;
    for (int i = 1; i <= 3; ++i)
        rows.push_back(text_row(i, "行 \"" + std::to_string(i) + "\" \\ \t \U0001F600", 1700000000.25 + i, avatar));
    rows.push_back(picture_row(4, 12, 1700000004.5));
    rows.back().avatar = avatar;
    QVERIFY(fx.server->db()->add_many_ids(rows, nullptr, nullptr));

    // "joined" and the answer below a row past the last carry the same rows.
    Json joined;
    auto c = fx.join("看客", &joined);
    QVERIFY(c);
    QVERIFY(c->send_msg(request(1000)));
    const auto body = c->read_body();
    QVERIFY(body);
    QCOMPARE(*body, bytes(expected_answer(fx.server->db()->path(), 1000)));
    QCOMPARE(parse_json(body->toStdString())->at("history"), joined["history"]);
}

void TestOlderHistory::pictures_stay_within_one_frame_data()
{
    QTest::addColumn<int>("pictures");
    QTest::addColumn<int>("mib");
    QTest::addColumn<char>("fill");
    QTest::addColumn<QList<qint64>>("first_page");
    // The log stops reading before the row that would pass the frame.
    QTest::newRow("plain, cut by what is stored") << 5 << 13 << 'A' << id_range(2, 5);
    // Each stored byte 0x01 is written as its six-byte escape: 4 MiB
    // stored become 24 MiB of text, and the oldest rows that the log read
    // are left out.
    QTest::newRow("escaped, cut by the frame") << 3 << 4 << '\x01' << id_range(2, 3);
}

void TestOlderHistory::pictures_stay_within_one_frame()
{
    QFETCH(int, pictures);
    QFETCH(int, mib);
    QFETCH(char, fill);
    QFETCH(QList<qint64>, first_page);
    // 200 texts fill "joined"; the pictures before them come on request.
    ServerFixture fx;
    QVERIFY2(fx.start(), fx.error.c_str());
    std::vector<NewRow> rows;
    for (int i = 1; i <= pictures; ++i)
        rows.push_back(picture_row(1, std::size_t(mib) << 20, 1700000000.0 + i, fill));
    QVERIFY(fx.server->db()->add_many_ids(rows, nullptr, nullptr));
    QVERIFY(fill_texts(*fx.server, HISTORY_LIMIT));
    Json joined;
    auto c = fx.join("看图", &joined);
    QVERIFY(c);
    qint64 oldest = joined["history"].front()["id"].get<qint64>();
    QCOMPARE(oldest, pictures + 1);

    QList<qint64> all;
    for (int page = 0;; ++page) {
        QVERIFY(c->send_msg(request(oldest)));
        const auto body = c->read_body(BIG_WAIT_MS, MAX_FRAME);
        QVERIFY2(body, "no answer within MAX_FRAME");
        QCOMPARE(*body, bytes(expected_answer(fx.server->db()->path(), oldest)));
        const Json answer = *parse_json(body->toStdString());
        const QList<qint64> ids = ids_of(answer["history"]);
        if (page == 0)
            QCOMPARE(ids, first_page);
        if (ids.isEmpty())
            break;
        QVERIFY(answer["history"].back()["image"].get_ref<const std::string&>() == std::string(std::size_t(mib) << 20, fill));
        QCOMPARE(ids.last(), oldest - 1);
        all = ids + all;
        oldest = ids.first();
        QVERIFY(page < pictures);
    }
    QCOMPARE(all, id_range(1, pictures));
    // The answer counts against the queues until its handler lets go of it.
    QTRY_COMPARE_WITH_TIMEOUT(fx.server->usage().queued_bytes, std::size_t(0), NET_WAIT_MS);
}

void TestOlderHistory::unreadable_requests_are_ignored_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("no before") << QByteArray(R"({"type": "history"})");
    QTest::newRow("null") << QByteArray(R"({"type": "history", "before": null})");
    QTest::newRow("text") << QByteArray(R"({"type": "history", "before": "40"})");
    QTest::newRow("fraction") << QByteArray(R"({"type": "history", "before": 40.5})");
    QTest::newRow("whole double") << QByteArray(R"({"type": "history", "before": 40.0})");
    QTest::newRow("huge double") << QByteArray(R"({"type": "history", "before": 1e300})");
    QTest::newRow("zero") << QByteArray(R"({"type": "history", "before": 0})");
    QTest::newRow("negative") << QByteArray(R"({"type": "history", "before": -5})");
    QTest::newRow("most negative") << QByteArray(R"({"type": "history", "before": -9223372036854775808})");
    QTest::newRow("one past 64 bits signed") << QByteArray(R"({"type": "history", "before": 9223372036854775808})");
    QTest::newRow("largest unsigned") << QByteArray(R"({"type": "history", "before": 18446744073709551615})");
    QTest::newRow("true") << QByteArray(R"({"type": "history", "before": true})");
    QTest::newRow("array") << QByteArray(R"({"type": "history", "before": [40]})");
    QTest::newRow("object") << QByteArray(R"({"type": "history", "before": {"id": 40}})");
    QTest::newRow("type not text") << QByteArray(R"({"type": ["history"], "before": 40})");
}

void TestOlderHistory::unreadable_requests_are_ignored()
{
    QFETCH(QByteArray, body);
    ServerFixture fx;
    QVERIFY2(fx.start(), fx.error.c_str());
    QVERIFY(fill_texts(*fx.server, 250));
    auto c = fx.join("乱问");
    QVERIFY(c);
    QVERIFY(c->send_body(body));
    // Frames are handled in order: the next thing written is the answer
    // to the sound request that follows, and nothing for the bad one.
    QVERIFY(c->send_msg(request(3)));
    const auto answer = c->read_json();
    QVERIFY(answer);
    QCOMPARE(answer->value("before", qint64(-1)), 3);
    QCOMPARE(ids_of(answer->at("history")), QList<qint64>({1, 2}));
    QVERIFY(c->send_msg(chat("还能说话")));
    QVERIFY(c->read_type("message"));
}

void TestOlderHistory::request_before_join_is_ignored()
{
    ServerFixture fx;
    QVERIFY2(fx.start(), fx.error.c_str());
    QVERIFY(fill_texts(*fx.server, 3));
    auto c = fx.connect();
    QVERIFY(c);
    QVERIFY(c->send_msg(request(3)));
    QVERIFY(c->send_msg(Json {{"type", "join"}, {"nickname", "急"}}));
    const auto first = c->read_json();
    QVERIFY(first);
    QCOMPARE(first->value("type", std::string()), std::string("joined"));
    QVERIFY(c->send_msg(request(3)));
    const auto answer = c->read_json();
    QVERIFY(answer);
    QCOMPARE(ids_of(answer->at("history")), QList<qint64>({1, 2}));
}

void TestOlderHistory::repeated_requests_take_turns()
{
    // A member asks again and again without reading. Each answer goes out
    // only after the one before it: the server holds one of them at a
    // time, and the others in the group are relayed to meanwhile.
    ServerFixture fx;
    QVERIFY2(fx.start(), fx.error.c_str());
    std::vector<NewRow> rows;
    for (int i = 1; i <= 4; ++i)
        rows.push_back(picture_row(1, std::size_t(2) << 20, 1700000000.0 + i));
    QVERIFY(fx.server->db()->add_many_ids(rows, nullptr, nullptr));
    QVERIFY(fill_texts(*fx.server, HISTORY_LIMIT));

    auto greedy = std::make_unique<RawFrameConn>();
    QVERIFY(greedy->connect_to(fx.port(), NET_WAIT_MS, 4096));
    QVERIFY(greedy->send_msg(Json {{"type", "join"}, {"nickname", "贪"}}));
    QVERIFY(greedy->read_type("joined"));
    constexpr int asked = 6;
    for (int i = 0; i < asked; ++i)
        QVERIFY(greedy->send_msg(request(5)));

    // An answer (8 MiB) is stuck on the member's full window.
    const std::size_t answer_size = expected_answer(fx.server->db()->path(), 5).size() + HEADER;
    QTRY_VERIFY_WITH_TIMEOUT(fx.server->usage().queued_bytes >= answer_size, NET_WAIT_MS);
    auto other = fx.join("旁人");
    QVERIFY(other);
    QVERIFY(other->send_msg(chat("轮到我")));
    const auto relayed = other->read_type("message");
    QVERIFY(relayed);
    QCOMPARE(relayed->value("text", std::string()), std::string("轮到我"));
    // One answer held, with this text and the notice queued behind it.
    QVERIFY(fx.server->usage().queued_bytes < 2 * answer_size);

    for (int i = 0; i < asked; ++i) {
        const auto answer = greedy->read_type("history", BIG_WAIT_MS);
        QVERIFY2(answer, qPrintable(QString::number(i)));
        QCOMPARE(ids_of(answer->at("history")), QList<qint64>({1, 2, 3, 4}));
    }
    QVERIFY(greedy->send_msg(chat("够了")));
    QVERIFY(greedy->read_type("message"));
}

void TestOlderHistory::client_pages_back_into_its_log()
{
    ServerFixture fx;
    QVERIFY2(fx.start(), fx.error.c_str());
    QVERIFY(fill_texts(*fx.server, 450));
    QTemporaryDir dir;
    auto client = make_client(dir, fx.port());
    QVERIFY(client);
    OlderRecorder rec(client.get());
    client->start();
    QTRY_COMPARE_WITH_TIMEOUT(rec.histories, 1, NET_WAIT_MS);
    QTRY_COMPARE(client_rows(*client).size(), std::size_t(HISTORY_LIMIT));   // the log follows the window

    const QList<QPair<qint64, QList<qint64>>> steps {
            {251, id_range(51, 250)}, {51, id_range(1, 50)}, {1, {}}, {51, id_range(1, 50)}};
    for (const auto& [before, ids] : steps) {
        const qsizetype seen = rec.answers.size();
        client->request_older(before);
        QTRY_VERIFY_WITH_TIMEOUT(rec.answers.size() == seen + 1, NET_WAIT_MS);
        QCOMPARE(rec.befores.last(), before);
        QCOMPARE(rec.answers.last(), ids);
    }
    QVERIFY(rec.on_own_thread);
    // The log holds every row of the host once, the last answer (asked
    // twice) included; it may trail the window.
    const auto host_rows = contents(*fx.server->db()->recent(std::string(DEFAULT_ROOM), 1000));
    QTRY_COMPARE_WITH_TIMEOUT(sorted(contents(client_rows(*client))), sorted(host_rows), NET_WAIT_MS);
    client->stop();
}

void TestOlderHistory::request_goes_out_once_joined()
{
    ScriptedHost host;
    QVERIFY(host.connected());
    host.client->request_older(5);   // not joined yet: nothing goes out
    QVERIFY(host.conn->send_msg(joined_msg(1, three_rows())));
    QTRY_VERIFY_WITH_TIMEOUT(host.events->events.contains("history"), NET_WAIT_MS);
    host.client->request_older(0);    // no row has it
    host.client->request_older(-3);
    host.client->request_older(5);
    host.client->request_older(5);    // still unanswered: not again
    host.client->request_older(4);
    auto body = host.conn->read_body();
    QVERIFY(body);
    QCOMPARE(*body, QByteArray(R"({"type": "history", "before": 5})"));
    body = host.conn->read_body();
    QVERIFY(body);
    QCOMPARE(*body, QByteArray(R"({"type": "history", "before": 4})"));
    QVERIFY(host.conn->silent_for(200));

    // Once answered it may be asked again.
    QVERIFY(host.conn->send_msg(Json {{"type", "history"}, {"before", 5}, {"history", Json::array()}}));
    QTRY_COMPARE_WITH_TIMEOUT(host.rec->befores, QList<qint64>({5}), NET_WAIT_MS);
    host.client->request_older(5);
    body = host.conn->read_body();
    QVERIFY(body);
    QCOMPARE(*body, QByteArray(R"({"type": "history", "before": 5})"));
}

void TestOlderHistory::old_host_ignores_the_request()
{
    ScriptedHost host;
    QVERIFY(host.joined(three_rows()));
    host.client->request_older(5);
    QVERIFY(host.conn->read_type("history"));
    // An old host says nothing, and the member goes on as before.
    QVERIFY(host.still_reads());
    QVERIFY(host.rec->befores.isEmpty());
    QCOMPARE(host.events->statuses(), QStringList({"connecting", "connected"}));
    QTRY_COMPARE(client_rows(*host.client).size(), std::size_t(4));
}

void TestOlderHistory::odd_answers_add_nothing_twice_data()
{
    QTest::addColumn<Json>("answer");
    QTest::addColumn<bool>("handed_on");
    QTest::addColumn<QList<qint64>>("ids");     // rows handed to the window
    QTest::addColumn<int>("log_rows");          // the member's log afterwards (3 from "joined")

    const Json row1 = history_row(1, 1, "甲", "一", 1700000001.0);
    const Json row2 = history_row(2, 2, "乙", "二", 1700000002.0);
    const auto answer = [](const Json& before, const Json& history) {
        Json msg {{"type", "history"}, {"before", before}};
        if (!history.is_discarded())
            msg["history"] = history;
        return msg;
    };
    const Json none = Json(Json::value_t::discarded);

    QTest::newRow("sound") << answer(5, Json::array({row1, row2})) << true << QList<qint64>({1, 2}) << 5;
    QTest::newRow("empty") << answer(5, Json::array()) << true << QList<qint64>() << 3;
    QTest::newRow("out of order") << answer(5, Json::array({row2, row1})) << true << QList<qint64>({1, 2}) << 5;
    QTest::newRow("history missing") << answer(5, none) << false << QList<qint64>() << 3;
    QTest::newRow("history null") << answer(5, nullptr) << false << QList<qint64>() << 3;
    QTest::newRow("history text") << answer(5, "[]") << false << QList<qint64>() << 3;
    QTest::newRow("history object") << answer(5, Json {{"id", 1}}) << false << QList<qint64>() << 3;
    QTest::newRow("not asked for") << answer(4, Json::array({row1})) << false << QList<qint64>() << 3;
    QTest::newRow("before text") << answer("5", Json::array({row1})) << false << QList<qint64>() << 3;
    QTest::newRow("items not objects") << answer(5, Json::array({1, "x", nullptr, Json::array({row1}), row2}))
                                       << true << QList<qint64>({2}) << 4;
    Json no_id = row1;
    no_id.erase("id");
    Json text_id = row1;
    text_id["id"] = "1";
    Json double_id = row1;
    double_id["id"] = 1.5;
    QTest::newRow("rows without ids") << answer(5, Json::array({no_id, text_id, double_id, row2})) << true
                                      << QList<qint64>({2}) << 4;
    // Rows at or past "before" are the member's own already.
    QTest::newRow("rows the member shows")
            << answer(5, Json::array({row1, three_rows()[0], three_rows()[2]})) << true << QList<qint64>({1}) << 4;
    Json again = row1;
    again["text"] = "又一";
    QTest::newRow("an id twice") << answer(5, Json::array({row1, again})) << true << QList<qint64>({1}) << 4;
    // The same message under another id: shown, logged once.
    Json copy = three_rows()[0];
    copy["id"] = 2;
    QTest::newRow("a logged message again") << answer(5, Json::array({row1, copy})) << true
                                            << QList<qint64>({1, 2}) << 4;
    Json bad_field = row2;
    bad_field["text"] = Json::array({"x"});
    QTest::newRow("row the log cannot hold") << answer(5, Json::array({row1, bad_field})) << true
                                             << QList<qint64>({1}) << 4;
    Json no_ts = row2;
    no_ts.erase("ts");
    QTest::newRow("row without time stamp") << answer(5, Json::array({row1, no_ts})) << true
                                            << QList<qint64>({1, 2}) << 4;
}

void TestOlderHistory::odd_answers_add_nothing_twice()
{
    QFETCH(Json, answer);
    QFETCH(bool, handed_on);
    QFETCH(QList<qint64>, ids);
    QFETCH(int, log_rows);
    ScriptedHost host;
    QVERIFY(host.joined(three_rows()));
    host.client->request_older(5);
    QVERIFY(host.conn->read_type("history"));
    for (int round = 0; round < 2; ++round) {
        QVERIFY(host.conn->send_msg(answer));
        // The message after it shows that the answer was handled.
        QVERIFY(host.still_reads());
        QCOMPARE(host.rec->befores.size(), handed_on ? 1 : 0);
        if (handed_on) {
            QCOMPARE(host.rec->befores.value(0), 5);
            QCOMPARE(host.rec->answers.value(0), ids);
        }
        // A second copy, unasked, is dropped; a row comes into the log once.
        QTRY_COMPARE(client_rows(*host.client).size(), std::size_t(log_rows + round + 1));
    }
    QCOMPARE(host.events->statuses(), QStringList({"connecting", "connected"}));
}

QTEST_GUILESS_MAIN(TestOlderHistory)
#include "tst_older_history.moc"
