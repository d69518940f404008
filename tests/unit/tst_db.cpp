// The chat log store on real files: schema, upgrade of files from the
// version without avatars, rows in and out, failures.

#include "protocol/frame.h"
#include "storage/db.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <set>
#include <thread>
#include <vector>

using namespace quorrin;

namespace {

// A second, independent connection for looking at what the store wrote.
struct Peek {
    sqlite3* db = nullptr;
    // Opening creates a missing file, which the upgrade test uses to build its old one. The result
    // is not checked here; if it fails, exec() returns false and column() an empty list.
    explicit Peek(const QString& path) { sqlite3_open(path.toUtf8().constData(), &db); }
    ~Peek() { sqlite3_close(db); }
    bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    // Returns the first column of each row as text. SQL NULL becomes "<null>" so that it differs
    // from an empty string, and a statement that does not compile leaves `s` null and the list
    // empty.
    QStringList column(const char* sql)
    {
        QStringList out;
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        while (s && sqlite3_step(s) == SQLITE_ROW) {
            // SQLite converts numbers to text here, so a count of 0 arrives as "0". The pointer
            // holds only until the next step, hence the copy on the next line.
            const auto* t = sqlite3_column_text(s, 0);
            out << (t ? QString::fromUtf8(reinterpret_cast<const char*>(t)) : QStringLiteral("<null>"));
        }
        sqlite3_finalize(s);
        return out;
    }
    // With no row, value(0) is an empty string and the result 0.
    int count(const char* sql) { return column(sql).value(0).toInt(); }
};

// Leaves ts, image and avatar as NewRow sets them, so a test that cares about one of them assigns
// it afterwards. An untouched ts is what makes the store stamp the time.
NewRow text_row(const std::string& text, const std::string& room = std::string(DEFAULT_ROOM))
{
    NewRow r;
    r.room = room;
    r.kind = std::string(KIND_TEXT);
    r.nickname = "小明";
    r.text = text;
    r.cid = 1;
    return r;
}

// Lists the keys in the order the object gives them. The tests compare that order too, so it
// matters that Json keeps the order of insertion and does not sort.
QStringList keys(const Json& obj)
{
    QStringList out;
    for (const auto& [k, v] : obj.items())
        out << QString::fromStdString(k);
    return out;
}

// The column order of a newly made file. An upgraded file differs: there avatar comes last, after
// ts.
const QStringList COLUMNS = {"id", "room", "cid", "nickname", "kind", "text", "image", "avatar", "ts"};

} // namespace

// Every test works on files in its own QTemporaryDir. Where the point is what reached the disk, it
// looks through a Peek or a second store, because the store that wrote the rows could also see
// what it had not committed.
class TestDb : public QObject {
    Q_OBJECT
private slots:
    void creates_missing_parent_directories();
    void new_file_has_the_table();
    void upgrades_a_file_without_avatar_column();
    void add_stamps_time_and_returns_the_row();
    void add_keeps_a_given_ts_of_zero();
    void avatar_object_round_trip();
    void avatar_text_that_stays_text_data();
    void avatar_text_that_stays_text();
    void recent_returns_newest_oldest_first();
    void recent_only_of_the_room();
    void values_by_storage_class();
    void text_that_is_not_utf8_is_repaired();
    void unstorable_value_fails_and_store_stays_open();
    void ids_never_reused_after_clear();
    void closed_store_fails();
    void not_a_database_is_reported();
    void threads_and_two_stores_share_a_file();
    void add_many_stores_rows_in_order_like_add();
    void add_many_failure_stores_nothing();
    void kept_statements_see_other_connections_writes();
    void replace_room_keeps_the_prefix_before_a_bad_row();
};

void TestDb::creates_missing_parent_directories()
{
    QTemporaryDir dir;
    // None of a, b and c exists yet, so open() has to make the whole chain; SQLite itself creates
    // only the file.
    const QString path = dir.filePath("a/b/c/chatlog_host.db");
    std::string error;
    auto db = ChatDB::open(path.toStdString(), &error);
    QVERIFY2(db, error.c_str());
    QVERIFY(QFile::exists(path));
}

void TestDb::new_file_has_the_table()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("x.db");
    auto db = ChatDB::open(path.toStdString());
    QVERIFY(db);
    Peek peek(path);
    QCOMPARE(peek.column("SELECT name FROM pragma_table_info('messages')"), COLUMNS);
    QCOMPARE(peek.column("SELECT type FROM pragma_table_info('messages')"),
             QStringList({"INTEGER", "TEXT", "INTEGER", "TEXT", "TEXT", "TEXT", "TEXT", "TEXT", "REAL"}));
    QCOMPARE(peek.column("SELECT name FROM pragma_table_info('messages') WHERE \"notnull\"=1"),
             QStringList({"room", "kind", "ts"}));
    QCOMPARE(peek.column("SELECT sql FROM sqlite_master WHERE name='messages'").value(0),
             QStringLiteral("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, room TEXT NOT NULL, "
                            "cid INTEGER, nickname TEXT, kind TEXT NOT NULL, text TEXT, image TEXT, "
                            "avatar TEXT, ts REAL NOT NULL)"));
    QCOMPARE(peek.column("SELECT count(*) FROM sqlite_master WHERE type='index'"), QStringList({"0"}));
    // WAL mode is recorded in the file itself, so a connection that never asked for it reports it
    // too.
    QCOMPARE(peek.column("PRAGMA journal_mode"), QStringList({"wal"}));
    // Opening again leaves it as it is (the upgrade fails silently).
    db.reset();
    QVERIFY(ChatDB::open(path.toStdString()));
    Peek again(path);
    // A second open must not add another avatar column or change the order.
    QCOMPARE(again.column("SELECT name FROM pragma_table_info('messages')"), COLUMNS);
}

void TestDb::upgrades_a_file_without_avatar_column()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("old.db");
    {
        // The scope closes this connection before the store opens the file and changes its table.
        Peek old(path);
        QVERIFY(old.exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, room TEXT NOT NULL, "
                         "cid INTEGER, nickname TEXT, kind TEXT NOT NULL, text TEXT, image TEXT, ts REAL NOT NULL)"));
        QVERIFY(old.exec("INSERT INTO messages(room,cid,nickname,kind,text,image,ts) "
                         "VALUES ('default',1,'老用户','text','旧消息',NULL,1600000000.5)"));
    }
    auto db = ChatDB::open(path.toStdString());
    QVERIFY(db);
    Peek peek(path);
    // SQLite can add a column only at the end of a table, so avatar lands after ts.
    QCOMPARE(peek.column("SELECT name FROM pragma_table_info('messages')"),
             QStringList({"id", "room", "cid", "nickname", "kind", "text", "image", "ts", "avatar"}));
    NewRow r = text_row("新消息");
    r.avatar = default_avatar();
    QVERIFY(db->add(r));
    const auto rows = db->recent(std::string(DEFAULT_ROOM));
    QVERIFY(rows);
    QCOMPARE(rows->size(), std::size_t(2));
    // The keys follow the column order of the file at hand, not a fixed list, so rows from an
    // upgraded file end with avatar.
    QCOMPARE(keys(rows->at(0)), QStringList({"id", "room", "cid", "nickname", "kind", "text", "image", "ts", "avatar"}));
    QVERIFY(rows->at(0).at("avatar").is_null());
    QCOMPARE(rows->at(0).at("text").get<std::string>(), std::string("旧消息"));
    QCOMPARE(rows->at(1).at("avatar"), default_avatar());
}

void TestDb::add_stamps_time_and_returns_the_row()
{
    QTemporaryDir dir;
    auto db = ChatDB::open(dir.filePath("x.db").toStdString());
    QVERIFY(db);
    // The two clock readings enclose the call, so the stamp can be checked without knowing it:
    // before <= ts <= after.
    const double before = now_seconds();
    const auto row = db->add(text_row("你好"));
    const double after = now_seconds();
    QVERIFY(row);
    QCOMPARE(keys(*row), COLUMNS);
    QCOMPARE(row->at("id").get<std::int64_t>(), 1);
    QVERIFY(row->at("ts").is_number_float());
    QVERIFY(row->at("ts").get<double>() >= before && row->at("ts").get<double>() <= after);
    QVERIFY(row->at("image").is_null());
    QVERIFY(row->at("avatar").is_null());
    const auto rows = db->recent(std::string(DEFAULT_ROOM));
    QVERIFY(rows);
    QCOMPARE(rows->size(), std::size_t(1));
    QCOMPARE(keys(rows->at(0)), COLUMNS);
    QCOMPARE(rows->at(0).at("ts").get<double>(), row->at("ts").get<double>());
    // The row add() returns must equal the one read back, in each field and with ts unchanged to
    // the last bit, so a caller can pass it on without a second query.
    QCOMPARE(rows->at(0), *row);
}

void TestDb::add_keeps_a_given_ts_of_zero()
{
    QTemporaryDir dir;
    auto db = ChatDB::open(dir.filePath("x.db").toStdString());
    NewRow r = text_row("x");
    // Zero is a time like any other here. A check that took 0.0 for "not given" would stamp the
    // current time instead.
    r.ts = 0.0;
    const auto row = db->add(r);
    QVERIFY(row);
    QCOMPARE(row->at("ts").get<double>(), 0.0);
    QCOMPARE(db->recent(std::string(DEFAULT_ROOM))->at(0).at("ts").get<double>(), 0.0);
}

void TestDb::avatar_object_round_trip()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("x.db");
    auto db = ChatDB::open(path.toStdString());
    NewRow r = text_row("x");
    r.avatar = Json {{"mode", "color"}, {"color", "#ff00aa"}, {"image", "图"}};
    const auto row = db->add(r);
    QVERIFY(row);
    const std::string text = R"({"mode": "color", "color": "#ff00aa", "image": "图"})";
    // The returned row carries the avatar as the JSON text that was stored, while recent() parses
    // that text back into an object. Code that handles both has to expect both forms.
    QCOMPARE(row->at("avatar"), Json(text));
    Peek peek(path);
    QCOMPARE(peek.column("SELECT avatar FROM messages"), QStringList({QString::fromStdString(text)}));
    QCOMPARE(db->recent(std::string(DEFAULT_ROOM))->at(0).at("avatar"), r.avatar);
}

void TestDb::avatar_text_that_stays_text_data()
{
    QTest::addColumn<QString>("stored");
    QTest::newRow("plain word") << "auto";
    QTest::newRow("empty") << "";
    // This row and the next begin like JSON but do not parse, so the stored text has to come back
    // as it was and not as null or an error.
    QTest::newRow("brace, not JSON") << "{mode: auto";
    QTest::newRow("bracket, not JSON") << "[1, 2";
    // Valid JSON apart from the leading blank, and still expected as a string: the very first
    // character has to be the brace.
    QTest::newRow("blank before brace") << " {\"mode\": \"auto\"}";
}

void TestDb::avatar_text_that_stays_text()
{
    QFETCH(QString, stored);
    QTemporaryDir dir;
    auto db = ChatDB::open(dir.filePath("x.db").toStdString());
    NewRow r = text_row("x");
    r.avatar = stored.toStdString();
    QVERIFY(db->add(r));
    // Copied on purpose: the rows are a temporary that ends with this statement, and a reference
    // into them would dangle.
    const Json avatar = db->recent(std::string(DEFAULT_ROOM))->at(0).at("avatar");
    QVERIFY(avatar.is_string());
    QCOMPARE(QString::fromStdString(avatar.get<std::string>()), stored);
}

void TestDb::recent_returns_newest_oldest_first()
{
    QTemporaryDir dir;
    auto db = ChatDB::open(dir.filePath("x.db").toStdString());
    // A room without rows gives an empty array. An empty optional is kept for failure, as the test
    // of the closed store shows.
    QCOMPARE(db->recent(std::string(DEFAULT_ROOM)), std::optional<Json>(Json::array()));
    // The ids run from 1 to 250, more than one history holds, so the oldest rows must drop out.
    for (int i = 1; i <= 250; ++i)
        QVERIFY(db->add(text_row(std::to_string(i))));
    const auto rows = db->recent(std::string(DEFAULT_ROOM));
    QVERIFY(rows);
    QCOMPARE(rows->size(), std::size_t(HISTORY_LIMIT));
    // The newest rows are chosen but listed oldest first. With 250 rows and a limit of 200 the
    // first id is 250 - 200 + 1 = 51 and the last 250; the 51 has to change if HISTORY_LIMIT does.
    for (int i = 0; i < HISTORY_LIMIT; ++i)
        QCOMPARE(rows->at(std::size_t(i)).at("id").get<int>(), 51 + i);
    // A limit of 3 leaves ids 248, 249 and 250, so the first is 248.
    QCOMPARE(db->recent(std::string(DEFAULT_ROOM), 3)->at(0).at("id").get<int>(), 248);
}

void TestDb::recent_only_of_the_room()
{
    QTemporaryDir dir;
    auto db = ChatDB::open(dir.filePath("x.db").toStdString());
    QVERIFY(db->add(text_row("a", "default")));
    QVERIFY(db->add(text_row("b", "other")));
    QVERIFY(db->add(text_row("c", "default")));
    const auto rows = db->recent("default");
    QCOMPARE(rows->size(), std::size_t(2));
    QCOMPARE(rows->at(1).at("text").get<std::string>(), std::string("c"));
    QCOMPARE(db->recent("other")->size(), std::size_t(1));
    // Clearing goes by room as well: both rows of "default" have to outlive it.
    QVERIFY(db->clear_room("other"));
    QCOMPARE(db->recent("other")->size(), std::size_t(0));
    QCOMPARE(db->recent("default")->size(), std::size_t(2));
}

void TestDb::values_by_storage_class()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("x.db");
    auto db = ChatDB::open(path.toStdString());
    {
        Peek peek(path);
        // Rows as another program might have left them.
        QVERIFY(peek.exec("INSERT INTO messages(room,cid,nickname,kind,text,image,avatar,ts) "
                          "VALUES ('default','abc',42,'system',NULL,NULL,NULL,'x')"));
    }
    NewRow r = text_row("x");
    r.cid = "7";   // INTEGER affinity turns the text into an integer
    QVERIFY(db->add(r));
    const auto rows = db->recent(std::string(DEFAULT_ROOM));
    QVERIFY(rows);
    // The JSON type follows what SQLite really stored, not what the column declares, so cid and ts
    // can come out as strings. Code that reads rows cannot count on numbers there.
    QCOMPARE(rows->at(0).at("cid"), Json("abc"));
    QCOMPARE(rows->at(0).at("nickname"), Json("42"));
    QVERIFY(rows->at(0).at("text").is_null());
    QCOMPARE(rows->at(0).at("ts"), Json("x"));
    QVERIFY(rows->at(1).at("cid").is_number_integer());
    QCOMPARE(rows->at(1).at("cid").get<int>(), 7);
}

void TestDb::text_that_is_not_utf8_is_repaired()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("x.db");
    auto db = ChatDB::open(path.toStdString());
    {
        Peek peek(path);
        // The bytes are "a", 0xff, "b", and 0xff never occurs in UTF-8. The cast makes the value
        // text; without it SQLite would store a blob.
        QVERIFY(peek.exec("INSERT INTO messages(room,kind,text,ts) VALUES ('default','text',CAST(x'61ff62' AS TEXT),1.0)"));
    }
    const auto rows = db->recent(std::string(DEFAULT_ROOM));
    QVERIFY(rows);
    const std::string text = rows->at(0).at("text").get<std::string>();
    QVERIFY(is_valid_utf8(text));
    // Only the bad byte is replaced, by one U+FFFD; its neighbours stay.
    QCOMPARE(QString::fromStdString(text), QStringLiteral("a\uFFFDb"));
}

void TestDb::unstorable_value_fails_and_store_stays_open()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("x.db");
    auto db = ChatDB::open(path.toStdString());
    NewRow r = text_row("x");
    // An array has no column form, and neither has the object tried below. Both calls must fail
    // with a message and still leave the store ready for the third.
    r.text = Json::array({1, 2});
    QVERIFY(!db->add(r));
    QVERIFY(!db->last_error().empty());
    r.text = Json {{"a", 1}};
    QVERIFY(!db->add(r));
    r.text = "fine";
    QVERIFY(db->add(r));
    Peek peek(path);
    // Only "fine" was stored; neither refused row left a trace.
    QCOMPARE(peek.count("SELECT count(*) FROM messages"), 1);
}

void TestDb::ids_never_reused_after_clear()
{
    QTemporaryDir dir;
    auto db = ChatDB::open(dir.filePath("x.db").toStdString());
    for (int i = 0; i < 5; ++i)
        QVERIFY(db->add(text_row("x")));
    QVERIFY(db->clear_room(std::string(DEFAULT_ROOM)));
    QCOMPARE(db->recent(std::string(DEFAULT_ROOM))->size(), std::size_t(0));
    // Ids 1 to 5 are gone, yet the next is 6. AUTOINCREMENT remembers the highest id ever given;
    // without it an empty table would begin at 1 again, and an old id could name a new message.
    QCOMPARE(db->add(text_row("y"))->at("id").get<int>(), 6);
}

void TestDb::closed_store_fails()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("x.db");
    auto db = ChatDB::open(path.toStdString());
    QVERIFY(db->add(text_row("x")));
    db->close();
    // After close() each call reports failure through its return value, and the row stored before
    // is still in the file at the end.
    QVERIFY(!db->add(text_row("after close")));
    QVERIFY(!db->recent(std::string(DEFAULT_ROOM)));
    QVERIFY(!db->clear_room(std::string(DEFAULT_ROOM)));
    db->close();   // twice is harmless
    Peek peek(path);
    QCOMPARE(peek.count("SELECT count(*) FROM messages"), 1);
}

void TestDb::not_a_database_is_reported()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("junk.db");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // sqlite3_open alone does not read the file, so junk like this shows only once a statement
    // runs. open() must get that far before it reports success.
    f.write(QByteArray(4096, 'J'));
    f.close();
    std::string error;
    QVERIFY(!ChatDB::open(path.toStdString(), &error));
    QVERIFY(!error.empty());
    QVERIFY(!ChatDB::open(dir.path().toStdString(), &error));   // a directory
}

void TestDb::threads_and_two_stores_share_a_file()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("x.db").toStdString();
    auto first = ChatDB::open(path);
    auto second = ChatDB::open(path);
    QVERIFY(first && second);
    constexpr int THREADS = 4;
    constexpr int EACH = 40;
    std::vector<std::thread> threads;
    // One list per thread, all made before the first thread starts. Each thread appends only to
    // its own, so the lists need no lock.
    std::vector<std::vector<std::int64_t>> ids(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Odd threads use the second store and even ones the first. That tests two things at
            // once: two threads sharing one store, and two connections competing for the file.
            ChatDB& db = t % 2 ? *second : *first;
            for (int i = 0; i < EACH; ++i) {
                // A failed add just leaves the list short. The lengths are checked after the join,
                // on the test's own thread.
                if (auto row = db.add(text_row("t" + std::to_string(t))))
                    ids[std::size_t(t)].push_back(row->at("id").get<std::int64_t>());
                db.recent(std::string(DEFAULT_ROOM), 5);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    std::set<std::int64_t> all;
    for (const auto& list : ids) {
        QCOMPARE(int(list.size()), EACH);
        all.insert(list.begin(), list.end());
    }
    // The set drops duplicates, so 4 * 40 = 160 entries mean that no id was given twice across
    // threads and stores.
    QCOMPARE(int(all.size()), THREADS * EACH);
    QCOMPARE(int(first->recent(std::string(DEFAULT_ROOM), 1000)->size()), THREADS * EACH);
}

void TestDb::add_many_stores_rows_in_order_like_add()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("x.db");
    auto db = ChatDB::open(path.toStdString());
    // This row takes id 1, so the group is expected to get 2, 3 and 4, and rows[i] comes back at
    // position i + 1.
    QVERIFY(db->add(text_row("before")));
    std::vector<NewRow> rows {text_row("一"), text_row("二 \U0001F600"), text_row("三")};
    rows[1].ts = 0.0;
    rows[2].avatar = default_avatar();
    const double before = now_seconds();
    const auto ids = db->add_many_ids(rows, nullptr, nullptr);
    QVERIFY(ids);
    QCOMPARE(*ids, (std::vector<std::int64_t> {2, 3, 4}));
    const auto back = db->recent(std::string(DEFAULT_ROOM));
    QCOMPARE(back->size(), std::size_t(4));
    for (std::size_t i = 0; i < 3; ++i) {
        QCOMPARE(keys(back->at(i + 1)), COLUMNS);
        QCOMPARE(back->at(i + 1).at("id").get<int>(), int(i) + 2);
        QCOMPARE(back->at(i + 1).at("text"), rows[i].text);
    }
    // Each row is treated as add() would treat it: the first has no ts and is stamped, the second
    // keeps its zero, the third its avatar object.
    QVERIFY(back->at(1).at("ts").get<double>() >= before);
    QCOMPARE(back->at(2).at("ts").get<double>(), 0.0);
    QCOMPARE(back->at(3).at("avatar"), default_avatar());
    // An empty group is a success, not a failure.
    QVERIFY(db->add_many_ids({}, nullptr, nullptr));
}

void TestDb::add_many_failure_stores_nothing()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("x.db");
    auto db = ChatDB::open(path.toStdString());
    std::vector<NewRow> rows {text_row("a"), text_row("b"), text_row("c")};
    // The bad row stands last so that two good ones come before it; they must vanish with it.
    rows[2].text = Json::array({1});   // no column form: the whole group fails
    QVERIFY(!db->add_many_ids(rows, nullptr, nullptr));
    QVERIFY(!db->last_error().empty());
    {
        Peek peek(path);
        QCOMPARE(peek.count("SELECT count(*) FROM messages"), 0);
    }
    // The store stays usable, and no transaction was left open.
    rows[2].text = "c";
    QVERIFY(db->add_many_ids(rows, nullptr, nullptr));
    QVERIFY(db->add(text_row("d")));
    auto other = ChatDB::open(path.toStdString());
    // Three rows of the group and one from add() make four. They are counted through another store
    // because a transaction still open on `db` would hide its rows from every other connection.
    QCOMPARE(other->recent(std::string(DEFAULT_ROOM))->size(), std::size_t(4));
    db->close();
    QVERIFY(!db->add_many_ids(rows, nullptr, nullptr));
}

void TestDb::kept_statements_see_other_connections_writes()
{
    // A kept SELECT that was not reset would keep its snapshot and miss
    // rows that another connection committed afterwards.
    QTemporaryDir dir;
    const std::string path = dir.filePath("x.db").toStdString();
    auto first = ChatDB::open(path);
    auto second = ChatDB::open(path);
    for (int i = 0; i < 3; ++i)
        QVERIFY(first->add(text_row("x")));
    // This first read makes the statement that the later one may use again. It asks for two of
    // three rows, so the next call also has to bind a new limit.
    QCOMPARE(first->recent(std::string(DEFAULT_ROOM), 2)->size(), std::size_t(2));
    QVERIFY(second->add(text_row("from the other store")));
    const auto rows = first->recent(std::string(DEFAULT_ROOM), 10);
    // Three rows of its own and one from the other store; a stale snapshot would give three.
    QCOMPARE(rows->size(), std::size_t(4));
    QCOMPARE(rows->back().at("text"), Json("from the other store"));
    QVERIFY(first->add(text_row("y")));
    QCOMPARE(second->recent(std::string(DEFAULT_ROOM), 10)->size(), std::size_t(5));
}

void TestDb::replace_room_keeps_the_prefix_before_a_bad_row()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("x.db");
    auto db = ChatDB::open(path.toStdString());
    for (int i = 0; i < 3; ++i)
        QVERIFY(db->add(text_row("old")));
    // Takes id 4, since ids are counted over the whole table and not per room. The replacement
    // rows below therefore start at 5.
    QVERIFY(db->add(text_row("other room", "elsewhere")));

    QVERIFY(db->replace_room(std::string(DEFAULT_ROOM), {text_row("一"), text_row("二")}));
    auto rows = db->recent(std::string(DEFAULT_ROOM));
    QCOMPARE(rows->size(), std::size_t(2));
    QCOMPARE(rows->at(0).at("text"), Json("一"));
    QCOMPARE(rows->at(0).at("id").get<int>(), 5);   // ids go on after the deleted ones
    QCOMPARE(db->recent("elsewhere")->size(), std::size_t(1));

    std::vector<NewRow> bad {text_row("a"), text_row("b"), text_row("c"), text_row("d")};
    // This is 2^64 - 1, while an SQLite integer ends at 2^63 - 1. The bad row stands third of
    // four, so there are rows both before and after it.
    bad[2].cid = Json(std::uint64_t(18446744073709551615ULL));   // beyond 64 signed bits
    QVERIFY(!db->replace_room(std::string(DEFAULT_ROOM), bad));
    rows = db->recent(std::string(DEFAULT_ROOM));
    // The call fails, but not without effect, unlike add_many_ids(): the old rows are gone, "a"
    // and "b" before the bad row stay, and "d" after it is never stored. A caller that sees false
    // must not assume the room is unchanged.
    QCOMPARE(rows->size(), std::size_t(2));
    QCOMPARE(rows->at(0).at("text"), Json("a"));
    QCOMPARE(rows->at(1).at("text"), Json("b"));
    // An empty list is valid and just empties the room, so the same call failing below can only be
    // due to close().
    QVERIFY(db->replace_room(std::string(DEFAULT_ROOM), {}));
    QCOMPARE(db->recent(std::string(DEFAULT_ROOM))->size(), std::size_t(0));
    db->close();
    QVERIFY(!db->replace_room(std::string(DEFAULT_ROOM), {}));
}

QTEST_GUILESS_MAIN(TestDb)
#include "tst_db.moc"
