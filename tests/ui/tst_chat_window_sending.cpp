// What the member sends, seen in the chat window: pending items shown at
// once and kept below the history, replaced by the relayed message, shown
// again after a restart, the question before leaving drops them, a large
// picture to a slow host that never holds the window, and a chat log that
// cannot be written.

#include "network/client.h"
#include "network/client_outbox.h"
#include "storage/db.h"
#include "support/net_support.h"
#include "support/window_support.h"

#include <QDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <sys/socket.h>

using namespace quorrin;
using namespace quorrin::test;

namespace {

Json joined(int cid, const Json& history)
{
    return Json{{"type", "joined"}, {"cid", cid}, {"nickname", "小明"}, {"history", history}};
}

Json row(int cid, double ts, const char* nickname, const char* text)
{
    return Json{{"id", 1}, {"room", "default"}, {"cid", cid}, {"nickname", nickname}, {"kind", "text"},
                {"text", text}, {"image", nullptr}, {"avatar", nullptr}, {"ts", ts}};
}

Json message(int cid, double ts, const char* nickname, const char* text)
{
    return Json{{"type", "message"}, {"cid", cid}, {"nickname", nickname}, {"kind", "text"}, {"text", text},
                {"ts", ts}, {"avatar", nullptr}};
}

// Which bubbles carry the pending mark, in order.
QList<bool> pending_marks(const ChatWindow& window)
{
    QList<bool> out;
    for (const ShownItem& item : shown_items(window))
        if (!is_notice(item))
            out << is_pending(item);
    return out;
}

} // namespace

class TestChatWindowSending : public QObject, private ScriptedWindowFixture {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void pending_stays_below_the_history_and_is_drawn_once();
    void pending_items_of_an_earlier_run_are_shown();
    void damaged_outbox_is_set_aside_and_said();
    void leaving_asks_before_dropping_pending_items();
    void large_picture_to_a_slow_host_keeps_the_window_responsive();
    void failing_log_is_said_once_and_the_chat_goes_on();
};

void TestChatWindowSending::initTestCase()
{
    _start_case();
}

void TestChatWindowSending::init()
{
    QVERIFY(_start_test());
}

void TestChatWindowSending::pending_stays_below_the_history_and_is_drawn_once()
{
    WindowRig rig;
    QVERIFY(_connect(rig));
    rig.page()->input->setPlainText(QStringLiteral("待发"));
    QTest::keyClick(rig.page()->input, Qt::Key_Return);
    QCOMPARE(bubble_texts(*rig.window), QStringList{QStringLiteral("待发")});
    QCOMPARE(pending_marks(*rig.window), QList<bool>{true});

    // The history comes above what waits to be sent.
    const Json history = Json::array({row(3, 100.0, "小红", "一"), row(3, 101.0, "小红", "二")});
    QVERIFY(_conn->send_msg(joined(7, history)));
    QTRY_COMPARE(bubble_texts(*rig.window), (QStringList{"一", "二", "待发"}));
    QCOMPARE(pending_marks(*rig.window), (QList<bool>{false, false, true}));

    // Sent once joined; the relayed message takes the pending one's place.
    const auto chat = _conn->read_type("chat");
    QVERIFY(chat);
    QCOMPARE((*chat)["text"], Json("待发"));
    QVERIFY(_conn->send_msg(message(7, 102.0, "小明", "待发")));
    QTRY_COMPARE(pending_marks(*rig.window), (QList<bool>{false, false, false}));
    QCOMPARE(bubble_texts(*rig.window), (QStringList{"一", "二", "待发"}));
    QTRY_VERIFY(laid_out_as_own(shown_items(*rig.window).back()));
    QCOMPARE(rig.tones, 0);

    // A later history that holds it does not draw it again.
    Json again = history;
    again.push_back(row(7, 102.0, "小明", "待发"));
    QVERIFY(_conn->send_msg(joined(8, again)));
    QTRY_COMPARE(rig.histories, 2);
    QCOMPARE(bubble_texts(*rig.window), (QStringList{"一", "二", "待发"}));
    QCOMPARE(rig.client->pending_count(), std::size_t(0));
}

void TestChatWindowSending::pending_items_of_an_earlier_run_are_shown()
{
    {
        WindowRig first;
        QVERIFY(first.build(*_dir, QStringLiteral("小明"), _listener->port()));
        first.page()->input->setPlainText(QStringLiteral("没发出去"));
        QTest::keyClick(first.page()->input, Qt::Key_Return);
        // The program is ended from outside: no leave question.
    }
    WindowRig rig;
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), _listener->port()));
    QCOMPARE(bubble_texts(*rig.window), QStringList{QStringLiteral("没发出去")});
    QCOMPARE(pending_marks(*rig.window), QList<bool>{true});
    // Clearing the message area leaves it shown: it was never sent.
    rig.window->clear_messages();
    QCOMPARE(bubble_texts(*rig.window), QStringList{QStringLiteral("没发出去")});
}

void TestChatWindowSending::damaged_outbox_is_set_aside_and_said()
{
    const QString outbox = ClientOutbox::path_for_log(_dir->filePath(QStringLiteral("member.db")));
    {
        QFile file(outbox);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"version\": 1, \"items\": [");
    }
    WindowRig rig;
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), _listener->port()));
    const QStringList texts = shown_texts(*rig.window);
    QCOMPARE(texts.size(), 1);
    QVERIFY2(texts[0].startsWith(QStringLiteral("未发送消息文件无法读取")), qPrintable(texts[0]));
    QVERIFY(!QFile::exists(outbox));
    QCOMPARE(QDir(_dir->path()).entryList({QStringLiteral("member.outbox.json.damaged-*")}).size(), 1);
}

void TestChatWindowSending::leaving_asks_before_dropping_pending_items()
{
    WindowRig rig;
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), free_tcp_port()));
    int exits = 0;
    rig.window->on_exit = [&] { ++exits; };
    rig.window->show();
    rig.page()->input->setPlainText(QStringLiteral("还没发"));
    QTest::keyClick(rig.page()->input, Qt::Key_Return);
    const QString outbox = ClientOutbox::path_for_log(_dir->filePath(QStringLiteral("member.db")));
    QVERIFY(QFile::exists(outbox));

    rig.leave_answer = true;
    rig.drop_answer = false;
    rig.window->close();
    QCOMPARE(rig.leave_questions, 1);
    QCOMPARE(rig.drop_questions, 1);
    QVERIFY(rig.window->isVisible());
    QCOMPARE(exits, 0);
    QCOMPARE(rig.client->pending_count(), std::size_t(1));

    rig.drop_answer = true;
    rig.window->close();
    QCOMPARE(rig.drop_questions, 2);
    QVERIFY(!rig.window->isVisible());
    QCOMPARE(exits, 1);
    QCOMPARE(rig.client->pending_count(), std::size_t(0));
    QVERIFY(!QFile::exists(outbox));
}

void TestChatWindowSending::large_picture_to_a_slow_host_keeps_the_window_responsive()
{
    WindowRig rig;
    QVERIFY(_connect(rig));
    // A host that takes 64 KiB a second, with small buffers so that the
    // picture cannot hide in them.
    const int small = 16 * 1024;
    ::setsockopt(_conn->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    QVERIFY(_conn->send_msg(joined(1, Json::array())));
    QTRY_VERIFY(rig.window->my_cid().has_value());

    qint64 received = 0;
    QTimer reader;
    reader.setInterval(100);
    QObject::connect(&reader, &QTimer::timeout, [&] {
        char buf[6554];   // a tenth of 64 KiB
        const ssize_t n = ::recv(_conn->fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            received += n;
    });

    // About the Base64 text of the largest picture the window sends.
    const QString big(5600 * 1024, QLatin1Char('A'));
    reader.start();
    // The host reads only on this thread's timers: a send that waited for
    // the write would never return, and nothing past the socket buffers
    // would be read. So the window answered its timers for as long as
    // the bytes keep coming (however slowly the machine runs them).
    rig.client->send_image(big, QStringLiteral("big.png"));
    QTRY_VERIFY_WITH_TIMEOUT(received > 64 * 1024, 60000);
    reader.stop();

    // The picture is on its way, slowly, and still pending.
    QVERIFY(received < big.size());
    QCOMPARE(rig.window->pending_bubbles(), std::size_t(1));
    QCOMPARE(rig.statuses, (QStringList{"connecting", "connected"}));
}

void TestChatWindowSending::failing_log_is_said_once_and_the_chat_goes_on()
{
    WindowRig rig;
    QVERIFY(_connect(rig));
    // Every write of the member's log fails from now on.
    rig.client->db()->close();
    QVERIFY(_conn->send_msg(joined(1, Json::array({row(3, 100.0, "小红", "一")}))));
    QVERIFY(_conn->send_msg(message(3, 101.0, "小红", "二")));
    QVERIFY(_conn->send_msg(message(3, 102.0, "小红", "三")));
    QTRY_COMPARE(bubble_texts(*rig.window), (QStringList{"一", "二", "三"}));
    // The log is written behind the window, so its failure may be told after.
    QTRY_COMPARE(rig.page()->status_label->text(), QStringLiteral("本地聊天记录无法保存"));
    QVERIFY(!rig.statuses.contains(QStringLiteral("disconnected")));
    QVERIFY(_conn->silent_for(200));
}

QTEST_MAIN(TestChatWindowSending)
#include "tst_chat_window_sending.moc"
