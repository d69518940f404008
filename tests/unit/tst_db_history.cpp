// The chat log's search over texts, the older rows before a message, and
// adding older history to a member's log without losing or doubling rows.

#include "protocol/frame.h"
#include "storage/db.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <string>
#include <vector>

using namespace quorrin;

namespace {

const std::string ROOM(DEFAULT_ROOM);

// The nickname is fixed, so rows differ only in what the caller passes. The Json parameters are
// taken by value and moved in, which lets a test pass a string, a number or nullptr directly; a
// null cid or image stays null in the row.
NewRow row_of(const std::string& kind, Json text, double ts, Json cid = 1, Json image = nullptr)
{
    NewRow r;
    r.room = ROOM;
    r.kind = kind;
    r.nickname = "小明";
    r.text = std::move(text);
    r.image = std::move(image);
    r.ts = ts;
    r.cid = std::move(cid);
    return r;
}

NewRow text_at(const std::string& text, double ts, Json cid = 1)
{
    return row_of(std::string(KIND_TEXT), text, ts, std::move(cid));
}

// A row whose text is not a string shows up as its kind in angle brackets. It then appears in a
// failed comparison instead of making get<std::string>() throw.
std::vector<std::string> texts_of(const Json& rows)
{
    std::vector<std::string> out;
    for (const Json& row : rows)
        out.push_back(row["text"].is_string() ? row["text"].get<std::string>() : "<" + row["kind"].get<std::string>() + ">");
    return out;
}

} // namespace

class TestDbHistory : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before every test function and again before every data row, so no row
    // sees what an earlier one stored.
    void init();
    void cleanup() { _db.reset(); }

    void search_data();
    void search();
    void search_gives_id_member_and_time_oldest_first();
    void search_on_a_closed_log_fails();

    void before_data();
    void before();
    void before_stops_at_the_byte_budget();

    void add_older_data();
    void add_older();
    void add_older_keeps_pictures_apart_by_content();
    void add_older_on_a_closed_log_fails();

private:
    // Declared before _db and therefore destroyed after it, so the folder outlives this object's
    // hold on the log inside it.
    QTemporaryDir _dir;
    std::shared_ptr<ChatDB> _db;
};

void TestDbHistory::init()
{
    QVERIFY(_dir.isValid());
    // The folder is shared by the whole run, so the counter must outlive a single call: the runs
    // open log_1.db, log_2.db and so on, and each starts with an empty log.
    static int next = 0;
    _db = ChatDB::open(_dir.filePath(QString("log_%1.db").arg(++next)).toStdString());
    QVERIFY(_db);
}

void TestDbHistory::search_data()
{
    QTest::addColumn<QString>("needle");
    QTest::addColumn<QStringList>("found");
    // The picture "hello.png", the notice "hello joined" and the other room's "hello other room"
    // also contain this needle. Any of them in the result means that the filter by kind or room is
    // gone.
    QTest::newRow("plain word") << "hello" << QStringList{"hello world", "say Hello", "HELLO!"};
    QTest::newRow("ascii case folds") << "WORLD" << QStringList{"hello world"};
    // If the percent sign acted as a wildcard, "1000 sure" would match too.
    QTest::newRow("percent is literal") << "100%" << QStringList{"100% sure"};
    // If the underscore stood for any one character, "axb here" would match too.
    QTest::newRow("underscore is literal") << "a_b" << QStringList{"a_b here"};
    QTest::newRow("backslash is literal") << "\\" << QStringList{"back\\slash"};
    QTest::newRow("single quote") << "it's" << QStringList{"it's fine"};
    QTest::newRow("double quote") << "\"x\"" << QStringList{"say \"x\""};
    // Pasted into a statement as text, this needle would close the string and add a condition that
    // is true for every row. It has to be searched for as plain characters, which no stored text
    // contains.
    QTest::newRow("sql in the needle") << "') OR 1=1 --" << QStringList();
    QTest::newRow("markup") << "<b>" << QStringList{"<b>bold</b>"};
    QTest::newRow("chinese") << "你好" << QStringList{"你好，世界", "大家你好"};
    QTest::newRow("astral emoji") << "😀" << QStringList{"笑😀"};
    // Every text contains the empty string, yet an empty needle must give no rows rather than the
    // whole log.
    QTest::newRow("empty finds nothing") << "" << QStringList();
    QTest::newRow("no match") << "zzz" << QStringList();
}

void TestDbHistory::search()
{
    QFETCH(QString, needle);
    QFETCH(QStringList, found);
    const QStringList stored = {"hello world", "say Hello", "HELLO!", "100% sure", "1000 sure", "a_b here",
                                "axb here", "back\\slash", "it's fine", "say \"x\"", "<b>bold</b>",
                                "你好，世界", "大家你好", "笑😀", "Ab"};
    std::vector<NewRow> rows;
    // Rising time stamps make the time order equal to the order of the stored list, so the
    // expected lists can simply follow that order.
    double ts = 1000;
    for (const QString& text : stored)
        rows.push_back(text_at(text.toStdString(), ts++));
    // A picture and a notice whose texts match are not text messages.
    rows.push_back(row_of(std::string(KIND_IMAGE), "hello.png", ts++, 1, "AAAA"));
    rows.push_back(row_of(std::string(KIND_SYSTEM), "hello joined", ts++));
    // Another room is not searched.
    NewRow other = text_at("hello other room", ts++);
    other.room = "other";
    rows.push_back(other);
    QVERIFY(_db->add_many_ids(rows, nullptr, nullptr));

    const auto matches = _db->search_texts(ROOM, needle.toStdString());
    // A failed search is false here, while a search without matches is true and holds an empty
    // list. This check has to come before the dereference below.
    QVERIFY(matches);
    QStringList got;
    for (const TextMatch& m : *matches)
        got << QString::fromStdString(m.text);
    QCOMPARE(got, found);
}

void TestDbHistory::search_gives_id_member_and_time_oldest_first()
{
    // Stored out of time order, as older history added later is.
    const auto added = _db->add_many_ids({text_at("late apple", 300, 7), text_at("early apple", 100, nullptr),
                                          text_at("pear", 200), text_at("mid apple", 200, 3)}, nullptr, nullptr);
    QVERIFY(added);
    const auto matches = _db->search_texts(ROOM, "apple");
    QVERIFY(matches);
    // add_many_ids() gives the ids in the order of its arguments, so index 1 is "early apple".
    // Sorted by time the matches are 100, 200, 300, which is argument order 1, 3, 0; "pear" shares
    // the time 200 but does not match. The null member must come back as null, not as 0.
    const std::vector<TextMatch> expected = {
        {(*added)[1], nullptr, 100, "early apple"},
        {(*added)[3], 3, 200, "mid apple"},
        {(*added)[0], 7, 300, "late apple"},
    };
    // The sizes are compared first because the loop indexes matches by the length of expected.
    QCOMPARE(matches->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        QVERIFY2((*matches)[i] == expected[i], (*matches)[i].text.c_str());
}

void TestDbHistory::search_on_a_closed_log_fails()
{
    _db->close();
    QVERIFY(!_db->search_texts(ROOM, "x"));
    QVERIFY(!_db->last_error().empty());
}

void TestDbHistory::before_data()
{
    QTest::addColumn<int>("before");   // index of the row (of 10) whose id is the bound; 10: one past the last
    QTest::addColumn<int>("limit");
    QTest::addColumn<QStringList>("texts");
    // The bound is exclusive: it is the id of t5, so t5 is left out. The limit keeps the newest
    // three below it, and they come back oldest first.
    QTest::newRow("the three before the fifth") << 5 << 3 << QStringList{"t2", "t3", "t4"};
    QTest::newRow("fewer than the limit left") << 2 << 200 << QStringList{"t0", "t1"};
    QTest::newRow("before the first: none") << 0 << 200 << QStringList();
    QTest::newRow("after the last: the newest") << 10 << 2 << QStringList{"t8", "t9"};
    QTest::newRow("limit zero") << 5 << 0 << QStringList();
    QTest::newRow("negative limit is not unlimited") << 5 << -1 << QStringList();
}

void TestDbHistory::before()
{
    QFETCH(int, before);
    QFETCH(int, limit);
    QFETCH(QStringList, texts);
    std::vector<NewRow> rows;
    for (int i = 0; i < 10; ++i)
        rows.push_back(text_at("t" + std::to_string(i), 1000 + i));
    NewRow other = text_at("other room", 999);
    other.room = "other";
    // The foreign row gets its id between those of t2 and t3. With bound t5 and limit 3, a query
    // that ignored the room would return the foreign row, t3 and t4 instead of t2, t3 and t4.
    rows.insert(rows.begin() + 3, other);
    auto added = _db->add_many_ids(rows, nullptr, nullptr);
    QVERIFY(added);
    // Dropping the foreign row's id makes index i the id of "t" + i again, which the bound below
    // relies on.
    added->erase(added->begin() + 3);
    const std::int64_t bound = before < 10 ? (*added)[before]
                                           : added->back() + 1;
    const auto got = _db->before(ROOM, bound, limit);
    QVERIFY(got);
    QStringList got_texts;
    for (const std::string& t : texts_of(*got))
        got_texts << QString::fromStdString(t);
    QCOMPARE(got_texts, texts);
    // The rows read exactly as recent() reads them.
    const auto all = _db->recent(ROOM, 200);
    QVERIFY(all);
    for (const Json& row : *got) {
        // Rows are paired by id and then compared as whole serialised lines, so a difference in
        // any member counts, not just one in the text.
        const auto same = std::find_if(all->begin(), all->end(), [&](const Json& r) { return r["id"] == row["id"]; });
        QVERIFY(same != all->end());
        QCOMPARE(to_line(*same), to_line(row));
    }
}

void TestDbHistory::before_stops_at_the_byte_budget()
{
    const std::string big(1000, 'x');
    std::vector<NewRow> rows;
    for (int i = 0; i < 5; ++i)
        rows.push_back(text_at(big + std::to_string(i), 1000 + i));
    const auto added = _db->add_many_ids(rows, nullptr, nullptr);
    QVERIFY(added);
    const std::int64_t last = added->back();
    const auto all = _db->before(ROOM, last + 1, 200);
    // Each text is 1001 bytes long, so two fit into 2500 while three need at least 3003. The call
    // above passes no budget and gets all five rows.
    const auto two = _db->before(ROOM, last + 1, 200, 2500);
    QVERIFY(all && two);
    QCOMPARE(all->size(), std::size_t(5));
    QCOMPARE(two->size(), std::size_t(2));
    QCOMPARE(to_line((*two)[0]), to_line((*all)[3]));   // the newest that fit, oldest first
}

void TestDbHistory::add_older_data()
{
    QTest::addColumn<int>("shift");   // how far the answer's rows overlap the stored ones
    QTest::addColumn<int>("added");
    QTest::addColumn<QStringList>("texts");   // the whole log afterwards, by time
    // Stored: m3, m4, m5 (ts 3..5). The answer holds m0..m3 moved by `shift`.
    QTest::newRow("strictly older") << 0 << 3 << QStringList{"m0", "m1", "m2", "m3", "m4", "m5"};
    // The answer is m2 to m5, of which only m2 is new.
    QTest::newRow("overlapping three") << 2 << 1 << QStringList{"m2", "m3", "m4", "m5"};
    QTest::newRow("all known") << 3 << 0 << QStringList{"m3", "m4", "m5"};
}

void TestDbHistory::add_older()
{
    QFETCH(int, shift);
    QFETCH(int, added);
    QFETCH(QStringList, texts);
    QVERIFY(_db->add_many_ids({text_at("m3", 3), text_at("m4", 4), text_at("m5", 5)}, nullptr, nullptr));
    std::vector<NewRow> older;
    // The upper bound of 6 keeps the answer within the known messages: with shift 3 it is m3 to m5
    // and has no m6.
    for (int i = shift; i < shift + 4 && i < 6; ++i)
        older.push_back(text_at("m" + std::to_string(i), i));
    const auto count = _db->add_older(ROOM, older);
    QVERIFY(count);
    QCOMPARE(int(*count), added);
    // Nothing added twice when the same answer comes again.
    const auto again = _db->add_older(ROOM, older);
    QVERIFY(again);
    QCOMPARE(int(*again), 0);

    // Every text contains "m", so this search reads back the whole log by time. The older rows
    // were inserted last but must still come first.
    const auto matches = _db->search_texts(ROOM, "m");
    QVERIFY(matches);
    QStringList got;
    for (const TextMatch& m : *matches)
        got << QString::fromStdString(m.text);
    QCOMPARE(got, texts);
}

void TestDbHistory::add_older_keeps_pictures_apart_by_content()
{
    QVERIFY(_db->add(row_of(std::string(KIND_IMAGE), "a.png", 10, 1, "AAAA")));
    // Three of these six rows are added: the "BBBB" picture, the other member's picture and one of
    // the two equal texts. With the picture stored above, the log ends up with four rows.
    const std::vector<NewRow> older = {
        row_of(std::string(KIND_IMAGE), "a.png", 10, 1, "AAAA"),    // the same picture: known
        row_of(std::string(KIND_IMAGE), "a.png", 10, 1, "BBBB"),    // another picture at the same time
        row_of(std::string(KIND_IMAGE), "a.png", 10, 2, "AAAA"),    // another member
        text_at("twice in one answer", 9), text_at("twice in one answer", 9),
        text_at("no time stamp", 0),
    };
    std::vector<NewRow> rows = older;
    // text_at() takes a double, so the missing time can only be set afterwards, on a copy of the
    // list.
    rows.back().ts = nullptr;   // a malformed row is left out
    const auto count = _db->add_older(ROOM, rows);
    QVERIFY(count);
    QCOMPARE(*count, std::size_t(3));
    const auto all = _db->recent(ROOM, 200);
    QVERIFY(all);
    QCOMPARE(all->size(), std::size_t(4));
}

void TestDbHistory::add_older_on_a_closed_log_fails()
{
    // Closing leaves the object alive, so the call below reaches a closed log, not a null pointer.
    // It must report failure, which differs from a successful count of 0.
    _db->close();
    QVERIFY(!_db->add_older(ROOM, {text_at("x", 1)}));
}

// The guiless main sets up a core application only, so the test needs no display. The moc include
// after it is required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestDbHistory)
#include "tst_db_history.moc"
