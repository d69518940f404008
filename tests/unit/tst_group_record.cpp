// The group's record in a server's chat log: one identity per file, kept
// across openings, and member ids that are never handed out twice for the
// file, whoever opened it and whatever the file held before.

#include "protocol/frame.h"
#include "storage/db.h"
#include "storage/group_record.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <climits>
#include <set>

using namespace quorrin;

namespace {

// The id is passed as JSON so that the tests can store null, real and text ids as well as whole
// numbers. False means the store refused the row.
bool add_row(ChatDB& db, const Json& cid)
{
    NewRow row;
    row.room = std::string(DEFAULT_ROOM);
    row.kind = std::string(KIND_TEXT);
    row.text = "hi";
    row.cid = cid;
    return db.add(row).has_value();
}

// Changes the file over a connection of its own, past ChatDB and GroupRecord. Without
// SQLITE_OPEN_CREATE a wrong path is an error instead of a new empty database. The handle is
// closed after a failure too, since SQLite may hand one out even then, and closing a null handle
// does nothing. An UPDATE that matches no row still counts as success.
bool exec(const std::string& path, const char* sql)
{
    sqlite3* conn = nullptr;
    const bool ok = sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK
            && sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(conn);
    return ok;
}

} // namespace

class TestGroupRecord : public QObject {
    Q_OBJECT
private slots:
    void init();

    void a_new_file_counts_from_one();
    void identity_stays_with_the_file();
    void ids_never_repeat_across_openings();
    void two_records_on_one_file_never_share_an_id();
    void earlier_rows_are_never_reused_data();
    void earlier_rows_are_never_reused();
    void damaged_record_values_data();
    void damaged_record_values();
    void messages_stay_readable();
    void closed_record_hands_out_nothing();
    void ids_near_the_end_are_refused();
    void reserving_ids_is_no_change_of_the_messages();

private:
    std::unique_ptr<QTemporaryDir> _dir;
    std::string _path;
    std::shared_ptr<ChatDB> _db;
};

// Qt calls this before each test function and before each row of a data-driven one, so ids and
// identities never carry over from one case to the next.
void TestGroupRecord::init()
{
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(_dir->isValid());
    _path = _dir->filePath("chatlog_host.db").toStdString();
    _db = ChatDB::open(_path);
    QVERIFY(_db);
}

void TestGroupRecord::a_new_file_counts_from_one()
{
    auto record = GroupRecord::open(ChatDB::open(_path));
    QVERIFY(record);
    // The count runs through two whole blocks and into a third: while one record stays open, going
    // from block to block must leave no gap.
    for (int expected = 1; expected <= GroupRecord::BLOCK * 2 + 3; ++expected)
        QCOMPARE(record->take_member_id(), std::optional<int>(expected));
    const std::string& id = record->group_id();
    QCOMPARE(id.size(), std::size_t(32));
    QVERIFY(id.find_first_not_of("0123456789abcdef") == std::string::npos);
}

void TestGroupRecord::identity_stays_with_the_file()
{
    // The inner scope destroys the first record before the second is opened, so the identity has
    // to come from the file and not from a living object.
    std::string first;
    {
        auto record = GroupRecord::open(ChatDB::open(_path));
        QVERIFY(record);
        first = record->group_id();
    }
    auto again = GroupRecord::open(ChatDB::open(_path));
    QVERIFY(again);
    QCOMPARE(again->group_id(), first);

    QTemporaryDir other_dir;
    // Same file name in another directory: the identity must not be derived from the name.
    const std::string other_path = other_dir.filePath("chatlog_host.db").toStdString();
    QVERIFY(ChatDB::open(other_path));
    auto other = GroupRecord::open(ChatDB::open(other_path));
    QVERIFY(other);
    QVERIFY(other->group_id() != first);
}

void TestGroupRecord::ids_never_repeat_across_openings()
{
    std::set<int> seen;
    // The record goes out of scope at the end of each run, and what is left of its block may be
    // lost. Gaps between runs are therefore allowed; only a repeated id is an error.
    for (int run = 0; run < 4; ++run) {
        auto record = GroupRecord::open(ChatDB::open(_path));
        QVERIFY(record);
        // A run that hands out a few ids, one that uses up a block and more,
        // one that hands out none.
        const int count = run == 1 ? GroupRecord::BLOCK + 1 : (run == 2 ? 0 : 3);
        for (int i = 0; i < count; ++i) {
            const auto id = record->take_member_id();
            QVERIFY(id);
            // insert() reports false in second for an id already in the set, and the message then
            // names that id.
            QVERIFY2(seen.insert(*id).second, qPrintable(QString::number(*id)));
            QVERIFY(*id > 0);
        }
    }
}

void TestGroupRecord::two_records_on_one_file_never_share_an_id()
{
    auto a = GroupRecord::open(ChatDB::open(_path));
    auto b = GroupRecord::open(ChatDB::open(_path));
    QVERIFY(a && b);
    QCOMPARE(a->group_id(), b->group_id());
    std::set<int> seen;
    // Taking ids in turns makes both records use up three blocks while the other is active. A next
    // id remembered only in memory would soon give both the same block; each reservation has to go
    // through the file.
    for (int i = 0; i < GroupRecord::BLOCK * 3; ++i) {
        for (GroupRecord* r : {a.get(), b.get()}) {
            const auto id = r->take_member_id();
            QVERIFY(id);
            QVERIFY2(seen.insert(*id).second, qPrintable(QString::number(*id)));
        }
    }
}

// The expected first id is one past the largest numeric id in the rows, and at least 1. The ids 1,
// 2, 12, 5 give 13 whatever their order, and 7.5 gives 8, the next whole number above it. Null and
// "x99" do not count, but "99" does, because the column turns numeric text into a number. From -5
// the count still starts at 1.
void TestGroupRecord::earlier_rows_are_never_reused_data()
{
    QTest::addColumn<Json>("cids");   // member ids of rows written before the record
    QTest::addColumn<int>("first");
    QTest::newRow("no rows") << Json::array() << 1;
    QTest::newRow("ids of an earlier version") << Json {1, 2, 12, 5} << 13;
    QTest::newRow("notices without ids") << Json {nullptr, 4, nullptr} << 5;
    QTest::newRow("a whole number as real") << Json {7.0} << 8;
    QTest::newRow("a fraction") << Json {7.5} << 8;
    QTest::newRow("text ids are not numbers") << Json {"x99", 3} << 4;
    QTest::newRow("numeric text is stored as a number") << Json {"99", 3} << 100;
    QTest::newRow("negative") << Json {-5} << 1;
}

void TestGroupRecord::earlier_rows_are_never_reused()
{
    QFETCH(Json, cids);
    QFETCH(int, first);
    // The rows are stored before any record is opened on this file, so the first opening has only
    // them to go by.
    for (const Json& cid : cids)
        QVERIFY(add_row(*_db, cid));
    auto record = GroupRecord::open(ChatDB::open(_path));
    QVERIFY(record);
    QCOMPARE(record->take_member_id(), std::optional<int>(first));
}

// Each statement runs on a file whose largest row id is 10 and whose stored next id is 41. An
// expected 11 therefore means that the stored number was unusable and the rows decided, as with 2,
// which lies below them. An expected 41 means that the number was kept and only the identity was
// made anew.
void TestGroupRecord::damaged_record_values_data()
{
    QTest::addColumn<QByteArray>("sql");
    QTest::addColumn<int>("first");
    QTest::addColumn<bool>("same_identity");
    QTest::newRow("next id as text") << QByteArray("UPDATE group_info SET value='x' WHERE key='next_cid'") << 11 << true;
    QTest::newRow("next id below the rows") << QByteArray("UPDATE group_info SET value=2 WHERE key='next_cid'") << 11 << true;
    QTest::newRow("next id zero") << QByteArray("UPDATE group_info SET value=0 WHERE key='next_cid'") << 11 << true;
    QTest::newRow("next id gone") << QByteArray("DELETE FROM group_info WHERE key='next_cid'") << 11 << true;
    QTest::newRow("identity not hex") << QByteArray("UPDATE group_info SET value='GROUP' WHERE key='group_id'") << 41 << false;
    QTest::newRow("identity a number") << QByteArray("UPDATE group_info SET value=7 WHERE key='group_id'") << 41 << false;
}

void TestGroupRecord::damaged_record_values()
{
    QFETCH(QByteArray, sql);
    QFETCH(int, first);
    QFETCH(bool, same_identity);
    std::string identity;
    {
        auto record = GroupRecord::open(ChatDB::open(_path));
        QVERIFY(record);
        identity = record->group_id();
    }
    QVERIFY(add_row(*_db, 10));
    // Sets a known next id, whatever the first record reserved. It must come before the damaging
    // statement, which in some rows overwrites this very value.
    QVERIFY(exec(_path, "UPDATE group_info SET value=41 WHERE key='next_cid'"));
    QVERIFY(exec(_path, sql.constData()));
    auto record = GroupRecord::open(ChatDB::open(_path));
    QVERIFY(record);
    QCOMPARE(record->take_member_id(), std::optional<int>(first));
    QCOMPARE(record->group_id() == identity, same_identity);
    // A replaced identity must have the full length too, not only differ from the old one.
    QCOMPARE(record->group_id().size(), std::size_t(32));
}

void TestGroupRecord::messages_stay_readable()
{
    QVERIFY(add_row(*_db, 1));
    auto record = GroupRecord::open(ChatDB::open(_path));
    QVERIFY(record);
    QVERIFY(record->take_member_id());
    QVERIFY(add_row(*_db, 2));
    // The store, and a store opened afresh as an earlier version would,
    // see the messages and nothing else.
    auto again = ChatDB::open(_path);
    QVERIFY(again);
    const auto rows = again->recent(std::string(DEFAULT_ROOM));
    QVERIFY(rows);
    QCOMPARE(rows->size(), std::size_t(2));
    // The record keeps its values in a table of its own, group_info; the columns of the messages
    // must stay exactly these.
    QCOMPARE(*again->columns(),
             (std::vector<std::string> {"id", "room", "cid", "nickname", "kind", "text", "image", "avatar", "ts"}));
}

void TestGroupRecord::closed_record_hands_out_nothing()
{
    auto record = GroupRecord::open(ChatDB::open(_path));
    QVERIFY(record);
    QVERIFY(record->take_member_id());
    record->close();
    // An id was handed out just before, so it is the close and not a lack of ids that makes this
    // call return nothing.
    QCOMPARE(record->take_member_id(), std::nullopt);
}

void TestGroupRecord::ids_near_the_end_are_refused()
{
    {
        // Opened once only to create the next_cid row; without it the UPDATE below would match
        // nothing and still succeed.
        auto record = GroupRecord::open(ChatDB::open(_path));
        QVERIFY(record);
    }
    // Two blocks short of the last id a member reads as an int.
    const std::string sql = "UPDATE group_info SET value=" + std::to_string(INT_MAX - 2 * GroupRecord::BLOCK)
            + " WHERE key='next_cid'";
    QVERIFY(exec(_path, sql.c_str()));
    auto record = GroupRecord::open(ChatDB::open(_path));
    QVERIFY(record);
    // The ids taken here run from INT_MAX - 2 * BLOCK to INT_MAX - 1. Another whole block would go
    // past INT_MAX, so the next call has to refuse.
    for (int i = 0; i < 2 * GroupRecord::BLOCK; ++i)
        QVERIFY(record->take_member_id());
    QCOMPARE(record->take_member_id(), std::nullopt);   // never wraps round to ids handed out
    // A file whose rows carry the largest id cannot keep a record at all:
    // its server then serves as earlier versions did.
    QVERIFY(add_row(*_db, INT_MAX));
    // One past the largest row id would be INT_MAX + 1, which no int can hold, so opening fails
    // instead of starting at a wrapped or used id.
    QVERIFY(!GroupRecord::open(ChatDB::open(_path)));
}

void TestGroupRecord::reserving_ids_is_no_change_of_the_messages()
{
    // The server keeps the newest rows in memory for as long as the log's
    // version stays; ids taken block after block must not make it read
    // the whole history again.
    auto record = GroupRecord::open(_db);
    QVERIFY(record);
    QVERIFY(add_row(*_db, 1));
    const auto before = _db->version();
    QVERIFY(before);
    for (int i = 0; i < 3 * GroupRecord::BLOCK; ++i)
        QVERIFY(record->take_member_id());
    QCOMPARE(_db->version(), before);
    // A row stored still moves it.
    QVERIFY(add_row(*_db, 2));
    // Without this check a version that never changes at all would pass the comparison above.
    QVERIFY(_db->version() != before);
}

QTEST_GUILESS_MAIN(TestGroupRecord)
#include "tst_group_record.moc"
