// Which member ids are the member's own: the ids a group that names itself
// gave it, kept in a file across restarts; with a host that does not name
// its group only the current connection's id.

#include "config/own_ids.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorrin;

namespace {

// Drives OwnIds with hand-built "joined" messages and then asks contains() which ids count as own.
// Answers depend on the group joined last, so a test must pass a message to joined() before it can
// expect a yes. init() gives each test an empty folder, so a second OwnIds on the same path, which
// stands for a restart, can know only what the first one wrote. read_all() and write_all() go
// around the class to look at the raw bytes or to plant them.
const char* const GROUP = "0123456789abcdef0123456789abcdef";
const char* const OTHER = "fedcba9876543210fedcba9876543210";

// A null group leaves the "group_id" key out altogether instead of sending a null, so joined(2)
// looks like a message from a host that names no group.
Json joined(const Json& cid, const Json& group = nullptr)
{
    Json msg {{"type", "joined"}, {"cid", cid}, {"nickname", "小明"}, {"history", Json::array()}};
    if (!group.is_null())
        msg["group_id"] = group;
    return msg;
}

// A file that cannot be opened gives the same empty array as a file with no bytes.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// QVERIFY in a helper returns from the helper only: the test is marked as failed, but its caller
// goes on. The file is closed on return, so the bytes are on disk before the caller builds an
// OwnIds on them.
void write_all(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

} // namespace

class TestOwnIds : public QObject {
    Q_OBJECT
private slots:
    void init();

    void nothing_is_own_before_joined();
    void a_named_group_keeps_every_id();
    void ids_are_kept_per_group();
    void an_unnamed_host_makes_only_the_current_id_own_data();
    void an_unnamed_host_makes_only_the_current_id_own();
    void ids_compare_as_numbers_data();
    void ids_compare_as_numbers();
    void the_file_format();
    void damaged_file_reads_as_empty_and_is_set_aside_data();
    void damaged_file_reads_as_empty_and_is_set_aside();
    void a_host_cannot_grow_the_file_without_bound();
    void unwritable_folder_keeps_the_current_id();

private:
    // Held by pointer so that init() can replace it. Destroying the old QTemporaryDir deletes its
    // folder, and no kept ids pass from one test or data row to the next.
    std::unique_ptr<QTemporaryDir> _dir;
    QString _path;
};

void TestOwnIds::init()
{
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(_dir->isValid());
    _path = _dir->filePath("own_ids.json");
}

void TestOwnIds::nothing_is_own_before_joined()
{
    OwnIds own(_path);
    QVERIFY(!own.contains(Json(1)));
    // A null id must not match the state in which no current id is set yet.
    QVERIFY(!own.contains(Json()));
}

void TestOwnIds::a_named_group_keeps_every_id()
{
    {
        // The inner scope ends the first object's life before the second one is built, as the end
        // of the program would.
        OwnIds own(_path);
        own.joined(joined(3, GROUP));
        own.joined(joined(7, GROUP));   // a reconnection
        QVERIFY(own.contains(Json(3)));
        QVERIFY(own.contains(Json(7)));
        QVERIFY(!own.contains(Json(5)));
    }
    // A restart of the program: a new window reads the file.
    OwnIds again(_path);
    QVERIFY(!again.contains(Json(3)));   // not before the group is joined
    // Joining GROUP as 12 brings back the kept 3 and 7 and adds the new id, so the own set becomes
    // 3, 7 and 12.
    again.joined(joined(12, GROUP));
    for (int id : {3, 7, 12})
        QVERIFY2(again.contains(Json(id)), qPrintable(QString::number(id)));
    QVERIFY(!again.contains(Json(4)));
    QVERIFY(!again.contains(Json()));
}

void TestOwnIds::ids_are_kept_per_group()
{
    // GROUP gets 3, then OTHER gets 9, and only 9 counts. Joining GROUP again as 4 switches back:
    // its kept 3 counts once more beside 4, and 9 no longer does.
    OwnIds own(_path);
    own.joined(joined(3, GROUP));
    own.joined(joined(9, OTHER));
    QVERIFY(own.contains(Json(9)));
    QVERIFY(!own.contains(Json(3)));   // another group's 3 is someone else
    own.joined(joined(4, GROUP));
    QVERIFY(own.contains(Json(3)));
    QVERIFY(own.contains(Json(4)));
    QVERIFY(!own.contains(Json(9)));
}

void TestOwnIds::an_unnamed_host_makes_only_the_current_id_own_data()
{
    QTest::addColumn<Json>("group");   // the "group_id" an earlier host sends: none
    QTest::newRow("absent") << Json();
    QTest::newRow("empty") << Json("");
    QTest::newRow("a number") << Json(7);
    QTest::newRow("an object") << Json {{"id", GROUP}};
    // One byte over the limit, the shortest id that is too long. It must count as no name at all,
    // not be cut to fit.
    QTest::newRow("too long") << Json(std::string(OwnIds::MAX_GROUP_ID_BYTES + 1, 'a'));
}

void TestOwnIds::an_unnamed_host_makes_only_the_current_id_own()
{
    QFETCH(Json, group);
    OwnIds own(_path);
    // A named group comes first, so that there is a kept id, 1, which could wrongly show through
    // once the unnamed host is joined.
    own.joined(joined(1, GROUP));
    Json msg = joined(2);
    if (!group.is_null())
        msg["group_id"] = group;
    own.joined(msg);
    QVERIFY(own.contains(Json(2)));
    QVERIFY(!own.contains(Json(1)));   // the earlier host may have given 1 to another member
    // Without a group each join replaces the id before it: 1 is own again because it is current,
    // not because GROUP keeps it, and 2 is given up.
    own.joined(joined(1));
    QVERIFY(own.contains(Json(1)));
    QVERIFY(!own.contains(Json(2)));
    // Nothing of the unnamed host is kept.
    OwnIds again(_path);
    // GROUP must come back with what its own join gave: the unnamed joins in between neither added
    // 2 to it nor took 1 away.
    again.joined(joined(30, GROUP));
    QVERIFY(!again.contains(Json(2)));
    QVERIFY(again.contains(Json(1)));
}

void TestOwnIds::ids_compare_as_numbers_data()
{
    QTest::addColumn<Json>("cid");
    QTest::addColumn<bool>("own");
    QTest::newRow("kept id") << Json(5) << true;
    QTest::newRow("kept id unsigned") << Json(5u) << true;
    // A JSON number may arrive as signed, unsigned or real, and 5.0 is the same id as 5.
    QTest::newRow("kept id as real") << Json(5.0) << true;
    QTest::newRow("current id") << Json(8) << true;
    // Guards against cutting to an integer before comparing, which would turn 5.5 into the kept 5.
    QTest::newRow("a fraction") << Json(5.5) << false;
    QTest::newRow("as text") << Json("5") << false;
    QTest::newRow("zero") << Json(0) << false;
    QTest::newRow("negative") << Json(-5) << false;
    QTest::newRow("null") << Json() << false;
    // This is 2^64 - 1, which would wrap to -1 if it were forced into a signed 64-bit integer.
    QTest::newRow("huge") << Json(18446744073709551615u) << false;
}

void TestOwnIds::ids_compare_as_numbers()
{
    QFETCH(Json, cid);
    QFETCH(bool, own);
    OwnIds ids(_path);
    // Two joins make 5 an id that is only kept and 8 the current one, so the rows cover both
    // kinds.
    ids.joined(joined(5, GROUP));
    ids.joined(joined(8, GROUP));
    QCOMPARE(ids.contains(cid), own);
}

void TestOwnIds::the_file_format()
{
    OwnIds own(_path);
    own.joined(joined(9, GROUP));
    own.joined(joined(2, OTHER));
    own.joined(joined(3, GROUP));
    own.joined(joined(3, GROUP));   // the same id again changes nothing
    // Groups stand in the order of their last join, oldest first: GROUP was joined again after
    // OTHER, so it comes second although its name sorts first. Ids are in rising order, 3 before
    // 9, although 9 was given first. No line break follows the last brace.
    QByteArray expected = QByteArray("{\n"
                                     "  \"groups\": {\n"
                                     "    \"fedcba9876543210fedcba9876543210\": [\n"
                                     "      2\n"
                                     "    ],\n"
                                     "    \"0123456789abcdef0123456789abcdef\": [\n"
                                     "      3,\n"
                                     "      9\n"
                                     "    ]\n"
                                     "  }\n"
                                         "}");
#ifdef Q_OS_WIN
    expected.replace("\n", "\r\n");   // the platform's line separator, as every local file
#endif
    QCOMPARE(read_all(_path), expected);
}

void TestOwnIds::damaged_file_reads_as_empty_and_is_set_aside_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("cut short") << QByteArray("{\"groups\": {\"0123");
    QTest::newRow("not JSON") << QByteArray("\xFF\xFE garbage");
    QTest::newRow("an array") << QByteArray("[1, 2]");
    // Well-formed JSON of the wrong shape. Its 3 is the id the test then expects not to be own, so
    // nothing may be picked out of such a file.
    QTest::newRow("groups not an object") << QByteArray("{\"groups\": [3]}");
    QTest::newRow("empty") << QByteArray();
}

void TestOwnIds::damaged_file_reads_as_empty_and_is_set_aside()
{
    QFETCH(QByteArray, bytes);
    // Planted before the object is built, so it is there whenever OwnIds comes to read it.
    write_all(_path, bytes);
    OwnIds own(_path);
    own.joined(joined(4, GROUP));
    QVERIFY(own.contains(Json(4)));
    QVERIFY(!own.contains(Json(3)));
    // The damaged bytes must survive unchanged beside the new file, under the same name with
    // ".damaged" added.
    QCOMPARE(read_all(_path + ".damaged"), bytes);
    // The file written in place of the damaged one must be readable in its turn: a second object
    // finds 4 in it.
    OwnIds again(_path);
    again.joined(joined(5, GROUP));
    QVERIFY(again.contains(Json(4)));
}

void TestOwnIds::a_host_cannot_grow_the_file_without_bound()
{
    OwnIds own(_path);
    // A host that names a new group at every join.
    for (std::size_t i = 0; i < OwnIds::MAX_GROUPS + 5; ++i)
        own.joined(joined(1, "g" + std::to_string(i)));
    // The loop joined g0 to g(MAX_GROUPS + 4), five more groups than may be kept, so exactly
    // MAX_GROUPS must be left. The oldest name must be gone and the newest present.
    const auto top = parse_json(read_all(_path).toStdString());
    QVERIFY(top);
    QCOMPARE(top->at("groups").size(), OwnIds::MAX_GROUPS);
    QVERIFY(!top->at("groups").contains("g0"));   // the least recently joined went first
    QVERIFY(top->at("groups").contains("g" + std::to_string(OwnIds::MAX_GROUPS + 4)));
}

void TestOwnIds::unwritable_folder_keeps_the_current_id()
{
    // A file where the folder should be: nothing can be kept.
    write_all(_dir->filePath("blocked"), "x");
    // "blocked" is a plain file, so no path below it can be created and nothing can be written
    // there.
    OwnIds own(_dir->filePath("blocked/own_ids.json"));
    own.joined(joined(6, GROUP));
    QVERIFY(own.contains(Json(6)));
    own.joined(joined(7, GROUP));
    QVERIFY(own.contains(Json(7)));
    QVERIFY(own.contains(Json(6)));   // kept for this run at least
}

QTEST_GUILESS_MAIN(TestOwnIds)
#include "tst_own_ids.moc"
