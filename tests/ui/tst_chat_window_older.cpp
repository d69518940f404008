// Older history in the chat window: reaching the top of the conversation
// asks for the rows before the oldest one shown, one request at a time;
// the answer goes above the view without moving what is in sight and
// without anything twice; an empty, malformed or missing answer says
// "没有更早的消息" once and stops the asking.

#include "support/window_support.h"

#include <QScrollBar>
#include <QtTest>

#include <set>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// A row as the host keeps it, its id and time stamp from `n`.
Json _host_row(int n)
{
    return Json{{"id", n}, {"room", "default"}, {"cid", 1 + n % 3}, {"nickname", "小红"}, {"kind", "text"},
                {"text", "第 " + std::to_string(n) + " 条"}, {"image", nullptr}, {"avatar", nullptr},
                {"ts", 1'700'000'000.0 + n}};
}

Json _host_rows(int first, int last)
{
    Json rows = Json::array();
    for (int n = first; n <= last; ++n)
        rows.push_back(_host_row(n));
    return rows;
}

QString _text(int n)
{
    return QStringLiteral("第 %1 条").arg(n);
}

QStringList _texts(int first, int last)
{
    QStringList out;
    for (int n = first; n <= last; ++n)
        out << _text(n);
    return out;
}

} // namespace

class TestChatWindowOlder : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void answer_goes_above_data();
    void answer_goes_above();
    void one_request_at_a_time();
    void short_conversation_asks_on_the_wheel();

private:
    // A shown window over the rows `first`..`last` of the host, at their end,
    // with every request recorded.
    bool _open(WindowRig& rig, int first, int last);

    std::unique_ptr<TempDataHome> _home;
    std::unique_ptr<QTemporaryDir> _dir;
    QList<qint64> _requests;
};

void TestChatWindowOlder::initTestCase()
{
    _home = std::make_unique<TempDataHome>();
}

void TestChatWindowOlder::init()
{
    QFile::remove(profile_path());
    _dir = std::make_unique<QTemporaryDir>();
    _requests.clear();
}

bool TestChatWindowOlder::_open(WindowRig& rig, int first, int last)
{
    if (!rig.build(*_dir, QStringLiteral("小明"), 1))
        return false;
    rig.window->request_older = [this](std::int64_t before) { _requests << before; };
    rig.window->older_wait_ms = 300;
    rig.window->show();
    if (!QTest::qWaitForWindowExposed(rig.window.get()))
        return false;
    rig.window->on_history(std::make_shared<const std::vector<ChatItem>>(chat_items_from_json(_host_rows(first, last))));
    return shown_count(*rig.window) == last - first + 1;
}

void TestChatWindowOlder::answer_goes_above_data()
{
    QTest::addColumn<bool>("answered");    // false: the host ignores the request
    QTest::addColumn<QByteArray>("answer");   // JSON text
    QTest::addColumn<QStringList>("added");   // above the rows shown before, in order
    QTest::addColumn<bool>("nothing_older");  // the notice, and no more asking
    QTest::addColumn<qint64>("next_before");  // what the next request asks for

    const auto text_of = [](const Json& rows) { return QByteArray::fromStdString(to_line(rows)); };
    QTest::newRow("older rows") << true << text_of(_host_rows(1, 100)) << _texts(1, 100) << false << qint64(1);
    QTest::newRow("rows partly shown already") << true << text_of(_host_rows(51, 130)) << _texts(51, 100)
                                               << false << qint64(51);
    QTest::newRow("the same rows twice in it") << true
                                               << text_of([] {
                                                      Json rows = _host_rows(90, 100);
                                                      rows.push_back(_host_row(95));
                                                      return rows;
                                                  }())
                                               << _texts(90, 100) << false << qint64(90);
    QTest::newRow("only rows shown already") << true << text_of(_host_rows(101, 120)) << QStringList() << true << qint64(0);
    QTest::newRow("empty answer") << true << QByteArray("[]") << QStringList() << true << qint64(0);
    QTest::newRow("not a list") << true << QByteArray(R"({"id": 3})") << QStringList() << true << qint64(0);
    QTest::newRow("rows without keys") << true << QByteArray(R"([{"id": 5, "text": "x"}, 7, null])")
                                       << QStringList() << true << qint64(0);
    QTest::newRow("no answer") << false << QByteArray() << QStringList() << true << qint64(0);
}

void TestChatWindowOlder::answer_goes_above()
{
    QFETCH(bool, answered);
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, added);
    QFETCH(bool, nothing_older);
    QFETCH(qint64, next_before);

    WindowRig rig;
    QVERIFY(_open(rig, 101, 300));
    MessageView* view = message_view_of(*rig.window);
    QScrollBar* bar = view->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);
    QVERIFY(_requests.isEmpty());

    // Reaching the top asks for what came before the oldest row shown.
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    QCOMPARE(_requests, QList<qint64>{101});
    QVERIFY(rig.window->older_in_flight());
    const int top_row = view->indexAt(QPoint(view->viewport()->width() / 2, MessageView::MARGIN + 1)).row();
    QVERIFY(top_row >= 0);
    const QString top_text = message_model_of(*rig.window)->row(top_row)->text;
    const int top_y = view->visualRect(message_model_of(*rig.window)->index(top_row, 0)).top();

    if (answered) {
        const Json items = Json::parse(answer.toStdString());
        rig.window->on_older(chat_items_from_json(items));
    } else {
        QTRY_VERIFY(!rig.window->older_in_flight());
    }
    QVERIFY(!rig.window->older_in_flight());
    QCOMPARE(bubble_texts(*rig.window), added + _texts(101, 300));
    // What was in sight stays where it was.
    const int now_row = message_model_of(*rig.window)->index_of(message_model_of(*rig.window)->row(top_row + int(added.size()))->id);
    QCOMPARE(message_model_of(*rig.window)->row(now_row)->text, top_text);
    QTRY_COMPARE(view->visualRect(message_model_of(*rig.window)->index(now_row, 0)).top(), top_y);
    QCOMPARE(rig.page()->status_label->text() == QStringLiteral("没有更早的消息"), nothing_older);

    // At the top again: asks for the rows before the new oldest, unless
    // there are none.
    _requests.clear();
    bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    if (nothing_older)
        QCOMPARE(_requests, QList<qint64>());
    else if (next_before > 1)
        QCOMPARE(_requests, QList<qint64>{next_before});
    else
        QCOMPARE(_requests, QList<qint64>());   // nothing can come before id 1
}

void TestChatWindowOlder::one_request_at_a_time()
{
    WindowRig rig;
    QVERIFY(_open(rig, 101, 300));
    QScrollBar* bar = message_view_of(*rig.window)->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);
    for (int i = 0; i < 3; ++i) {
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        bar->triggerAction(QAbstractSlider::SliderToMinimum);
    }
    QCOMPARE(_requests, QList<qint64>{101});
    // A late answer after the wait is not taken: the notice said so already.
    QTRY_VERIFY(!rig.window->older_in_flight());
    QCOMPARE(rig.page()->status_label->text(), QStringLiteral("没有更早的消息"));
    rig.window->on_older(chat_items_from_json(_host_rows(1, 100)));
    QCOMPARE(shown_count(*rig.window), 200);
    // Something new arriving lets the top ask again.
    rig.window->on_message(ChatItem::from_json(Json{{"type", "message"}, {"cid", 2}, {"nickname", "小红"},
                                                    {"kind", "text"}, {"text", "新的"}, {"ts", 1'800'000'000.0}}));
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    QCOMPARE(_requests, (QList<qint64>{101, 101}));
}

void TestChatWindowOlder::short_conversation_asks_on_the_wheel()
{
    WindowRig rig;
    QVERIFY(_open(rig, 41, 42));
    QScrollBar* bar = message_view_of(*rig.window)->verticalScrollBar();
    QCOMPARE(bar->maximum(), 0);
    QWidget* viewport = message_view_of(*rig.window)->viewport();
    QWheelEvent down(QPointF(10, 10), viewport->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120),
                     Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &down);
    QVERIFY(_requests.isEmpty());
    QWheelEvent up(QPointF(10, 10), viewport->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 120),
                   Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &up);
    QCOMPARE(_requests, QList<qint64>{41});
    rig.window->on_older(chat_items_from_json(_host_rows(1, 40)));
    QCOMPARE(bubble_texts(*rig.window), _texts(1, 42));
}

QTEST_MAIN(TestChatWindowOlder)
#include "tst_chat_window_older.moc"
