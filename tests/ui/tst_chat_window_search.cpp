// Searching the conversation: every text of the member's log for the
// group, not only the rows shown; the highlights on the rows shown, the
// position in the field, Enter and Shift+Enter moving between matches and
// bringing older rows from the log when a match is not shown yet, and Esc.

#include "protocol/frame.h"
#include "storage/db.h"
#include "support/window_support.h"
#include "ui/chat_search.h"
#include "ui/search_bar.h"

#include <QBuffer>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <set>

using namespace quorrin;
using namespace quorrin::test;

namespace {

constexpr int LOG_ROWS = 300;
constexpr int LOADED = 50;   // the newest rows, as "joined" shows them

bool _is_apple(int i) { return i % 18 == 5; }   // 17 of the 300
bool _is_picture(int i) { return i % 50 == 10; }

QString _text_of(int i)
{
    return _is_apple(i) ? QStringLiteral("an Apple a day %1").arg(i) : QStringLiteral("消息 %1").arg(i);
}

std::string _small_png_b64()
{
    QImage image(24, 16, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png.toBase64().toStdString();
}

// Fills the member's log with LOG_ROWS rows of two members and shows the
// newest LOADED of them.
bool _fill_and_show(WindowRig& rig)
{
    const std::shared_ptr<ChatDB> db = rig.client->db();
    const std::string room = rig.client->room().toStdString();
    const std::string png = _small_png_b64();
    std::vector<NewRow> rows;
    for (int i = 0; i < LOG_ROWS; ++i) {
        NewRow row;
        row.room = room;
        row.cid = 1 + i % 2;
        row.nickname = i % 2 ? "小红" : "小刚";
        row.ts = 1'700'000'000.0 + i;
        if (_is_picture(i)) {
            row.kind = std::string(KIND_IMAGE);
            row.image = png;
        } else {
            row.kind = std::string(KIND_TEXT);
            row.text = _text_of(i).toStdString();
        }
        rows.push_back(std::move(row));
    }
    if (!db || !db->add_many_ids(rows, nullptr, nullptr))
        return false;
    const std::optional<Json> shown = db->recent(room, LOADED);
    if (!shown)
        return false;
    rig.window->on_history(std::make_shared<const std::vector<ChatItem>>(chat_items_from_json(*shown)));
    return shown_count(*rig.window) == LOADED;
}

// A window (its client never started) shown over such a log.
bool _shown_with_log(WindowRig& rig, const QTemporaryDir& dir)
{
    if (!rig.build(dir, QStringLiteral("小明"), 1))
        return false;
    rig.window->show();
    return QTest::qWaitForWindowExposed(rig.window.get()) && _fill_and_show(rig);
}

QLineEdit* _field(const ChatWindow& window)
{
    return chat_page_of(window)->search_bar->findChild<QLineEdit*>(QStringLiteral("search-field"));
}

QString _position(const ChatWindow& window)
{
    return chat_page_of(window)->search_bar->position_text();
}

// The texts of the rows that carry a highlight, in order.
QStringList _highlighted(const ChatWindow& window)
{
    QStringList out;
    for (const ShownItem& item : shown_items(window))
        if (item.row()->highlight_start >= 0)
            out << item.row()->text.mid(item.row()->highlight_start, item.row()->highlight_length);
    return out;
}

QString _current_text(const ChatWindow& window)
{
    const auto id = window.search()->current_row();
    const MessageRow* row = id ? message_model_of(window)->find(*id) : nullptr;
    return row ? row->text : QString();
}

bool _in_sight(const ChatWindow& window)
{
    const auto id = window.search()->current_row();
    if (!id)
        return false;
    const MessageView* view = message_view_of(window);
    const QRect rect = view->visualRect(view->messages()->index(view->messages()->index_of(*id), 0));
    return view->viewport()->rect().intersects(rect);
}

} // namespace

class TestChatWindowSearch : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void finds_every_text_of_the_log_data();
    void finds_every_text_of_the_log();
    void enter_and_shift_enter_move_and_bring_older_rows();
    void escape_closes_and_clears();
    void screenshot_of_the_results();

private:
    std::unique_ptr<TempDataHome> _home;
    std::unique_ptr<QTemporaryDir> _dir;
};

void TestChatWindowSearch::initTestCase()
{
    _home = std::make_unique<TempDataHome>();
}

void TestChatWindowSearch::init()
{
    QFile::remove(profile_path());
    _dir = std::make_unique<QTemporaryDir>();
}

void TestChatWindowSearch::finds_every_text_of_the_log_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("position");
    QTest::addColumn<QString>("current");       // the text of the match shown first
    QTest::addColumn<int>("lit_before_jump");   // matches among the rows shown before

    // Matches at 5, 23, …, 293; the rows shown are 250 to 299.
    QTest::newRow("in and out of the loaded rows") << QStringLiteral("apple") << QStringLiteral("1/17")
                                                   << QStringLiteral("an Apple a day 293") << 3;
    QTest::newRow("ascii letters in either case") << QStringLiteral("APPLE a DAY") << QStringLiteral("1/17")
                                                  << QStringLiteral("an Apple a day 293") << 3;
    QTest::newRow("chinese, only older rows") << QStringLiteral("消息 12") << QStringLiteral("1/11")
                                              << QStringLiteral("消息 129") << 0;
    QTest::newRow("one match") << QStringLiteral("消息 298") << QStringLiteral("1/1") << QStringLiteral("消息 298")
                               << 1;
    QTest::newRow("nothing") << QStringLiteral("banana") << QStringLiteral("无结果") << QString() << 0;
    QTest::newRow("markup is only text") << QStringLiteral("%' OR 1=1 --") << QStringLiteral("无结果") << QString()
                                         << 0;
}

void TestChatWindowSearch::finds_every_text_of_the_log()
{
    QFETCH(QString, query);
    QFETCH(QString, position);
    QFETCH(QString, current);
    QFETCH(int, lit_before_jump);

    WindowRig rig;
    QVERIFY(_shown_with_log(rig, *_dir));

    rig.window->open_search();
    QVERIFY(rig.page()->search_bar->isVisible());
    _field(*rig.window)->setText(query);
    QTRY_VERIFY(!rig.window->search()->searching());
    QCOMPARE(_position(*rig.window), position);
    QCOMPARE(_current_text(*rig.window), current);
    if (!current.isEmpty())
        QTRY_VERIFY(_in_sight(*rig.window));
    // Highlights cover exactly the query in every match shown, also those
    // brought in from the log for the first one.
    const QStringList lit = _highlighted(*rig.window);
    QVERIFY(lit.size() >= lit_before_jump);
    for (const QString& stretch : lit)
        QCOMPARE(stretch.toLower(), query.toLower());
    // Nothing is shown twice.
    QStringList texts = bubble_texts(*rig.window);
    texts.removeAll(QStringLiteral("[image]"));
    QCOMPARE(int(std::set<QString>(texts.begin(), texts.end()).size()), int(texts.size()));
}

void TestChatWindowSearch::enter_and_shift_enter_move_and_bring_older_rows()
{
    WindowRig rig;
    QVERIFY(_shown_with_log(rig, *_dir));
    rig.window->activateWindow();

    QTest::keyClick(rig.window.get(), Qt::Key_F, Qt::ControlModifier);
    QTRY_VERIFY(rig.page()->search_bar->isVisible());
    QLineEdit* field = _field(*rig.window);
    QTRY_VERIFY(field->hasFocus());
    QTest::keyClicks(field, QStringLiteral("apple"));
    QTRY_VERIFY(!rig.window->search()->searching());
    QCOMPARE(_position(*rig.window), QStringLiteral("1/17"));
    QCOMPARE(_highlighted(*rig.window).size(), 3);

    struct Step {
        Qt::KeyboardModifiers modifiers;
        const char* position;
        int row;   // the log row of the current match
    };
    const Step steps[] = {
        {Qt::NoModifier, "2/17", 275},   {Qt::NoModifier, "3/17", 257},
        {Qt::NoModifier, "4/17", 239},   // older than what was shown: brought in
        {Qt::ShiftModifier, "3/17", 257}, {Qt::ShiftModifier, "2/17", 275},
        {Qt::ShiftModifier, "1/17", 293}, {Qt::ShiftModifier, "17/17", 5},   // round the end, to the oldest
        {Qt::NoModifier, "1/17", 293},
    };
    for (const Step& step : steps) {
        QTest::keyClick(field, Qt::Key_Return, step.modifiers);
        QCOMPARE(_position(*rig.window), QString::fromLatin1(step.position));
        QCOMPARE(_current_text(*rig.window), _text_of(step.row));
        QTRY_VERIFY2(_in_sight(*rig.window), step.position);
    }
    // The oldest match brought every row down to it, each once, in order,
    // pictures included; every match is now shown and lit.
    QStringList wanted;
    for (int i = 0; i < LOG_ROWS; ++i)
        wanted << (_is_picture(i) ? QStringLiteral("[image]") : _text_of(i));
    QCOMPARE(bubble_texts(*rig.window), wanted);
    QCOMPARE(_highlighted(*rig.window).size(), 17);
    QTRY_COMPARE(rig.window->pictures_pending(), std::size_t(0));
}

void TestChatWindowSearch::escape_closes_and_clears()
{
    WindowRig rig;
    QVERIFY(_shown_with_log(rig, *_dir));
    QTest::mouseClick(rig.page()->search_btn, Qt::LeftButton);
    QVERIFY(rig.page()->search_bar->isVisible());
    QLineEdit* field = _field(*rig.window);
    field->setText(QStringLiteral("apple"));
    QTRY_VERIFY(!rig.window->search()->searching());
    QCOMPARE(_highlighted(*rig.window).size(), 3);

    QTest::keyClick(field, Qt::Key_Escape);
    QVERIFY(!rig.page()->search_bar->isVisible());
    QCOMPARE(_highlighted(*rig.window), QStringList());
    QCOMPARE(rig.window->search()->total(), 0);
    // Opened again, it searches again for what the field holds.
    rig.window->open_search();
    field->setText(QStringLiteral("day 2"));
    QTRY_VERIFY(!rig.window->search()->searching());
    QCOMPARE(_position(*rig.window), QStringLiteral("1/7"));   // 23, 203, 221, 239, 257, 275, 293
}

void TestChatWindowSearch::screenshot_of_the_results()
{
    WindowRig rig;
    QVERIFY(_shown_with_log(rig, *_dir));
    rig.window->open_search();
    _field(*rig.window)->setText(QStringLiteral("apple"));
    QTRY_VERIFY(!rig.window->search()->searching());
    QTest::keyClick(_field(*rig.window), Qt::Key_Return);
    QTRY_VERIFY(_in_sight(*rig.window));
    const QImage shot = rig.window->grab().toImage();
    QVERIFY(!shot.isNull());
    if (const QByteArray dir = qgetenv("QUORRIN_SCREENSHOT_DIR"); !dir.isEmpty())
        QVERIFY(shot.save(QString::fromLocal8Bit(dir) + QStringLiteral("/search_results.png")));
}

QTEST_MAIN(TestChatWindowSearch)
#include "tst_chat_window_search.moc"
