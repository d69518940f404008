// The chat window against a real group server on loopback: status words
// and the dot, the one-time connection hint, own and other members'
// bubbles with the alert, sending, reconnecting without repeating the
// history, pictures, and leaving.

#include "config/files.h"
#include "network/server.h"
#include "storage/db.h"
#include "support/net_support.h"
#include "support/window_support.h"
#include "ui/avatar.h"
#include "ui/nav_rail.h"
#include "ui/settings_page.h"

#include <algorithm>
#include <QCheckBox>
#include <QImageWriter>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// Compared in full with the row the window draws, so a change of wording there has to be made here
// too. The bytes are UTF-8, which is why the data rows turn them into text with fromUtf8().
const char* const HOST_HINT = "无法连接本地服务器。请退出群聊并重新创建；若仍失败，可能是端口 9527 被占用。";
const char* const JOIN_HINT = "无法连接房主。请确认：①房主已创建群聊 ②房主已允许 Quorrin 通过 Windows "
                              "防火墙（端口 9527）③双方在同一蓝盾网络 ④房主蓝盾 IP 正确。";

// This and green_avatar() differ in the colour alone, so comparing avatar images tells which of
// the two profiles a bubble was drawn from.
Json red_avatar()
{
    return Json{{"mode", "color"}, {"color", "#EF4444"}, {"image", ""}};
}

Json green_avatar()
{
    return Json{{"mode", "color"}, {"color", "#10B981"}, {"image", ""}};
}

// Draws with the application's own avatar_pixmap(), so a comparison checks which nickname and
// avatar a bubble uses, not how avatars are painted. The 36 has to match the size in the bubbles:
// images of different sizes never compare equal.
QImage expected_avatar(const QString& nickname, const Json& avatar)
{
    return avatar_pixmap(nickname, 36, Avatar::from_json(avatar)).toImage();
}

} // namespace

// Each test builds its own WindowRig and, where it needs one, a server by _start_server(); other
// members are raw connections made by _member(). Because the window, the client and the server
// work through the event loop, results that cross the network are awaited with QTRY_ macros, while
// plain QCOMPARE marks what must hold at once.
class TestChatWindow : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this once before everything else, and init() and cleanup() around every test
    // function and every data row, so a row never sees the server or the directory of the row
    // before.
    void initTestCase();
    void init();
    void cleanup();

    void status_follows_the_client();
    void hint_is_drawn_once_with_the_mode_text_data();
    void hint_is_drawn_once_with_the_mode_text();
    void own_and_other_bubbles_and_the_alert();
    void sound_off_still_draws_without_tone();
    void a_batch_of_messages_data();
    void a_batch_of_messages();
    void send_trims_and_shows_it_pending_until_it_comes_back();
    void sending_while_disconnected_shows_it_pending();
    void reconnect_does_not_repeat_the_history();
    void cleared_window_draws_the_history_whole();
    void clearing_the_local_log();
    void sending_pictures();
    void error_note_gives_way_data();
    void error_note_gives_way();
    void leaving_asks_first();
    void auto_scroll_follows_the_preference();

private:
    // Returns false, with the reason as a warning, when the server cannot be made or started.
    // _port is set on success alone, so callers check the result before they connect.
    bool _start_server();
    // Starts the server and shows 小明's window once it has joined.
    bool _open_beside_member(WindowRig& rig);
    // A member without a window, already joined when it is returned; null when connecting or
    // joining failed. It needs a started server, as it connects to _port. The caller keeps the
    // pointer for as long as the member is to stay. The default avatar becomes a JSON null, which
    // leaves the key out of the join message.
    std::unique_ptr<RawFrameConn> _member(const char* nickname, const Json& avatar = nullptr);

    // Shared by all tests of the run, so what one test saves there has to be removed by init().
    std::unique_ptr<TempDataHome> _home;
    // New for every test and data row; holds the server's database and the files the tests write.
    std::unique_ptr<QTemporaryDir> _dir;
    // Null in tests that need no server. Its database lies in _dir, so it has to go before the
    // directory does.
    std::unique_ptr<ChatServer> _server;
    // The port the system gave the server started last; tests without a server pass another port
    // to the rig.
    std::uint16_t _port = 0;
};

namespace {

// Rows of the member's log other than notices.
std::size_t logged_messages(const ChatClient& client)
{
    // Nothing is returned when the log cannot be read; that counts as no messages, so a waiting
    // comparison goes on trying until its time is up.
    const std::optional<Json> rows = client.db()->recent(std::string(DEFAULT_ROOM));
    if (!rows)
        return 0;
    // Counts by exclusion: a row without a "kind" reads as an empty string and is a message. Three
    // texts and one departure notice give 3, however many notices the server adds.
    return std::size_t(std::count_if(rows->begin(), rows->end(),
                                     [](const Json& row) { return row.value("kind", "") != "system"; }));
}

} // namespace

void TestChatWindow::initTestCase()
{
    // Made before the first init(), which already deletes the file at profile_path().
    _home = std::make_unique<TempDataHome>();
    QVERIFY(_home->is_valid());
}

void TestChatWindow::init()
{
    // A profile outlives the test that saved it. The one saved with the sound off would otherwise
    // carry over into later tests, where the tones are counted.
    QFile::remove(profile_path());
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(_dir->isValid());
}

void TestChatWindow::cleanup()
{
    // Also runs after a failed check, and after tests that never made a server.
    if (_server)
        _server->stop();
    // The server goes first and the directory after it: a database file still open could not be
    // deleted on Windows.
    _server.reset();
    _dir.reset();
}

bool TestChatWindow::_start_server()
{
    std::string error;
    // Port 0 lets the system choose a free one, so the tests do not collide with a group running
    // on its usual port or with another test run.
    _server = ChatServer::create(_dir->filePath(QStringLiteral("server.db")).toStdString(), 0,
                                 std::string(DEFAULT_ROOM), "127.0.0.1", &error);
    // The second half is skipped when there is no server, so the error text comes from whichever
    // of the two steps failed.
    if (!_server || !_server->start(&error)) {
        qWarning("server: %s", error.c_str());
        return false;
    }
    // Known once the server listens, hence read after start().
    _port = _server->bound_port();
    return true;
}

bool TestChatWindow::_open_beside_member(WindowRig& rig)
{
    // The order counts: the window is built with _port, which _start_server() fills in.
    if (!_start_server() || !rig.build(*_dir, QStringLiteral("小明"), _port))
        return false;
    rig.window->show();
    if (!QTest::qWaitForWindowExposed(rig.window.get()))
        return false;
    rig.client->start();
    // The member id is there once the server's answer to the join has been handled. qWaitFor()
    // keeps the event loop running meanwhile, without which the answer would never be read.
    return QTest::qWaitFor([&] { return rig.window->my_cid().has_value(); }, 5000);
}

std::unique_ptr<RawFrameConn> TestChatWindow::_member(const char* nickname, const Json& avatar)
{
    auto conn = std::make_unique<RawFrameConn>();
    if (!conn->connect_to(_port))
        return nullptr;
    Json join{{"type", "join"}, {"nickname", nickname}, {"room", DEFAULT_ROOM}};
    // A null avatar is left out altogether rather than sent as null.
    if (!avatar.is_null())
        join["avatar"] = avatar;
    // The answer is taken off the connection here: the member is in the room before the test goes
    // on, and the test's own reads begin behind it.
    if (!conn->send_msg(join) || !conn->read_type("joined"))
        return nullptr;
    return conn;
}

void TestChatWindow::status_follows_the_client()
{
    QVERIFY(_start_server());
    WindowRig rig;
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), _port));
    ChatPage* page = rig.page();
    // Before the client reports anything: a grey dot and "连接中…".
    QCOMPARE(page->status_label->text(), QStringLiteral("连接中…"));
    QVERIFY(page->dot->styleSheet().contains(QLatin1String("#9CA3AF")));
    QVERIFY(!page->addr_label);
    QVERIFY(!rig.window->my_cid());

    rig.client->start();
    QTRY_COMPARE(page->status_label->text(), QStringLiteral("已连接"));
    QCOMPARE(page->dot->styleSheet(), QStringLiteral("background:#10B981;border-radius:5px;"));
    QTRY_VERIFY(rig.window->my_cid().has_value());
    // The whole list is compared, so a word reported twice or an extra one between the two would
    // fail as well.
    QCOMPARE(rig.statuses, (QStringList{"connecting", "connected"}));
    // The connecting word turned the dot amber on the way.
    QCOMPARE(shown_count(*rig.window), 0);

    // The amber look of "connecting", and the grey of "disconnected" (the
    // first of which also draws the connection hint).
    rig.window->on_status(ConnStatus::connecting);
    // Checked without waiting: the slot was called directly and has to restyle the dot before it
    // returns.
    QCOMPARE(page->dot->styleSheet(), QStringLiteral("background:#F59E0B;border-radius:5px;"));
    QCOMPARE(page->status_label->text(), QStringLiteral("连接中…"));
    // The connection itself stays up; the signal is emitted by hand to show that the window
    // listens to the client and not just to direct calls of on_status().
    emit rig.client->status_changed(ConnStatus::disconnected);
    QCOMPARE(page->dot->styleSheet(), QStringLiteral("background:#9CA3AF;border-radius:5px;"));
    QCOMPARE(page->status_label->text(), QStringLiteral("已断开"));
    // A QLabel left on its default format guesses whether its text is markup; plain text shows
    // every character as it is.
    QCOMPARE(page->status_label->textFormat(), Qt::PlainText);
    QCOMPARE(shown_count(*rig.window), 1);
}

void TestChatWindow::hint_is_drawn_once_with_the_mode_text_data()
{
    QTest::addColumn<bool>("host_mode");
    QTest::addColumn<QString>("hint");
    QTest::newRow("host") << true << QString::fromUtf8(HOST_HINT);
    QTest::newRow("join") << false << QString::fromUtf8(JOIN_HINT);
}

void TestChatWindow::hint_is_drawn_once_with_the_mode_text()
{
    QFETCH(bool, host_mode);
    QFETCH(QString, hint);
    // Nobody listens on this port: every attempt is refused at once.
    const std::uint16_t port = free_tcp_port();
    WindowRig rig;
    // The address decides the mode: with one the window is the host's and shows it for sharing,
    // without one it is a joining member's and has no address label at all.
    const auto address = host_mode ? std::optional<QString>(QStringLiteral("26.1.2.3:9527")) : std::nullopt;
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), port, address));
    if (host_mode)
        QCOMPARE(rig.page()->addr_label->text(), QStringLiteral("分享给成员：26.1.2.3:9527"));
    else
        QVERIFY(!rig.page()->addr_label);

    rig.client->start();
    QTRY_COMPARE(rig.page()->status_label->text(), QStringLiteral("已断开"));
    QCOMPARE(rig.page()->dot->styleSheet(), QStringLiteral("background:#9CA3AF;border-radius:5px;"));
    // Not awaited: once the status word can be seen, the hint has to stand there too. Comparing
    // the whole list also shows that nothing else was drawn.
    QCOMPARE(shown_texts(*rig.window), QStringList{hint});
    QVERIFY(is_notice(shown_items(*rig.window)[0]));

    // The client tries again after its pause and fails again: no second hint.
    QTRY_VERIFY_WITH_TIMEOUT(rig.statuses.count(QStringLiteral("disconnected")) >= 2, 10000);
    QCOMPARE(shown_count(*rig.window), 1);

    // Not even after the area was emptied.
    rig.window->clear_messages();
    QTRY_COMPARE(shown_count(*rig.window), 0);
    // The count runs from the start of the test. Two failures were waited for before the area was
    // emptied, so a third one means that the client has tried again.
    QTRY_VERIFY_WITH_TIMEOUT(rig.statuses.count(QStringLiteral("disconnected")) >= 3, 10000);
    // Lets work posted by the last failure finish; a second hint drawn a moment late would
    // otherwise escape the count.
    QCoreApplication::processEvents();
    QCOMPARE(shown_count(*rig.window), 0);
}

void TestChatWindow::own_and_other_bubbles_and_the_alert()
{
    QVERIFY(_start_server());
    WindowRig rig;
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), _port, std::nullopt, red_avatar()));
    rig.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    rig.client->start();
    QTRY_VERIFY(rig.window->my_cid().has_value());

    auto other = _member("小红", green_avatar());
    QVERIFY(other);
    QTRY_VERIFY(shown_texts(*rig.window).size() >= 1);   // the server's arrival notice
    // Later counts are relative to this one, so the notices already shown do not matter.
    const int before = shown_count(*rig.window);
    QCOMPARE(rig.tones, 0);   // notices never alert

    QVERIFY(other->send_msg(Json{{"type", "chat"}, {"text", "你好 😀"}}));
    QTRY_COMPARE(shown_count(*rig.window), before + 1);
    const ShownItem theirs = shown_items(*rig.window).back();
    QCOMPARE(item_text(theirs), QStringLiteral("你好 😀"));
    QVERIFY(meta_text(theirs).startsWith(QStringLiteral("小红  ")));
    QCOMPARE(rig.tones, 1);
    // Awaited, unlike the text above: the side a bubble stands on is known only after the view has
    // laid the row out.
    QTRY_VERIFY(!laid_out_as_own(theirs));
    QCOMPARE(avatar_image(theirs), expected_avatar(QStringLiteral("小红"), green_avatar()));

    rig.page()->input->setPlainText(QStringLiteral("我来了"));
    QTest::keyClick(rig.page()->input, Qt::Key_Return);
    QTRY_COMPARE(shown_count(*rig.window), before + 2);
    // Kept until the end of the test, where its avatar is looked at again after the profile has
    // changed.
    const ShownItem mine = shown_items(*rig.window).back();
    QCOMPARE(item_text(mine), QStringLiteral("我来了"));
    QTRY_VERIFY(laid_out_as_own(mine));
    QCOMPARE(avatar_image(mine), expected_avatar(QStringLiteral("小明"), red_avatar()));
    QCOMPARE(rig.tones, 1);   // own messages never alert

    // A new avatar shows on later own bubbles only.
    rig.client->update_avatar(green_avatar());
    rig.page()->input->setPlainText(QStringLiteral("换了头像"));
    // The Enter key of the number pad is a key of its own in Qt and has to send just as Return
    // does.
    QTest::keyClick(rig.page()->input, Qt::Key_Enter, Qt::KeypadModifier);
    QTRY_COMPARE(shown_count(*rig.window), before + 3);
    // The pair of checks shows that a row keeps the avatar it was drawn with: the new bubble is
    // green while the earlier one, read again, is still red.
    QCOMPARE(avatar_image(shown_items(*rig.window).back()), expected_avatar(QStringLiteral("小明"), green_avatar()));
    QCOMPARE(avatar_image(mine), expected_avatar(QStringLiteral("小明"), red_avatar()));
}

void TestChatWindow::a_batch_of_messages_data()
{
    QTest::addColumn<Json>("before");   // handed over one by one first
    QTest::addColumn<Json>("batch");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<int>("tones");
    QTest::addColumn<int>("mentions");
    // The id 7 is the window's own, given to it by on_joined() in the test. Every other id bears
    // the name 小红, so ids 2 and 3 are two members with the same nickname.
    auto msg = [](int cid, const char* text, Json ts) {
        return Json{{"type", "message"}, {"cid", cid}, {"nickname", cid == 7 ? "小明" : "小红"}, {"text", text},
                    {"ts", ts}};
    };
    const Json none = Json::array();
    QTest::newRow("in order, each alerting")
        << none << Json::array({msg(2, "一", 1.0), msg(3, "二", 2.0), msg(2, "三", 3.0)})
        << QStringList({"一", "二", "三"}) << 3 << 0;
    // Three items, of which the first two agree in id, text and time: the copy is dropped and does
    // not alert either, which leaves two rows and two tones.
    QTest::newRow("twice in the batch, shown once")
        << none << Json::array({msg(2, "一", 1.0), msg(2, "一", 1.0), msg(2, "二", 2.0)})
        << QStringList({"一", "二"}) << 2 << 0;
    // The tone of the row handed over beforehand is not counted, so one new row gives 1. The copy
    // is recognised across two deliveries, not just inside one.
    QTest::newRow("shown before, not again")
        << Json::array({msg(2, "一", 1.0)}) << Json::array({msg(2, "一", 1.0), msg(3, "二", 2.0)})
        << QStringList({"一", "二"}) << 1 << 0;
    // The items are alike, but without a time nothing proves that they are one message sent twice,
    // so both are drawn and both alert.
    QTest::newRow("without a time stamp, every copy")
        << none << Json::array({msg(2, "一", nullptr), msg(2, "一", nullptr)})
        << QStringList({"一", "一"}) << 2 << 0;
    // Of three rows two bear the id 7, so a single tone is left. Own rows are still drawn in their
    // place.
    QTest::newRow("own ones do not alert")
        << none << Json::array({msg(7, "我的", 1.0), msg(2, "你的", 2.0), msg(7, "又是我", 3.0)})
        << QStringList({"我的", "你的", "又是我"}) << 1 << 0;
    // A mention comes on top of the ordinary alert: both rows sound, and one of them carries the
    // mark.
    QTest::newRow("a mention among them")
        << none << Json::array({msg(2, "大家好", 1.0), msg(3, "@小明 你好", 2.0)})
        << QStringList({"大家好", "@小明 你好"}) << 2 << 1;
}

void TestChatWindow::a_batch_of_messages()
{
    QFETCH(Json, before);
    QFETCH(Json, batch);
    QFETCH(QStringList, shown);
    QFETCH(int, tones);
    QFETCH(int, mentions);
    WindowRig rig;
    // The client is not started in this test, so the port merely fills the argument. The join and
    // the messages are handed over by hand instead.
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), 1));
    rig.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    // Gives the window its own id, 7, by which it tells its messages from others'. The empty
    // history leaves the area empty, so the expected texts are all there is.
    rig.window->on_joined(Json{{"type", "joined"}, {"cid", 7}, {"nickname", "小明"}, {"history", Json::array()}});
    for (const Json& item : before)
        emit rig.client->messages_received({ChatItem::from_json(item)});
    // Read after the earlier items and before the batch, so the difference is what the batch alone
    // caused.
    const int tones_before = rig.tones;
    std::vector<ChatItem> items;
    for (const Json& item : batch)
        items.push_back(ChatItem::from_json(item));
    emit rig.client->messages_received(items);
    // Not awaited: the batch has to be drawn in full by the time the signal returns.
    QCOMPARE(shown_texts(*rig.window), shown);
    QCOMPARE(rig.tones - tones_before, tones);
    const std::vector<ShownItem> rows = shown_items(*rig.window);
    QCOMPARE(int(std::count_if(rows.begin(), rows.end(), [](const ShownItem& r) { return r.row()->mention; })),
             mentions);
    // The area follows the end, as for one message.
    QVERIFY(message_view_of(*rig.window)->sticks_to_end());
}

void TestChatWindow::sound_off_still_draws_without_tone()
{
    QVERIFY(_start_server());
    // Saved before the window is built, as the preference is taken up while building; the check
    // after it makes sure of that.
    QVERIFY(save_profile(Json{{"nickname", "小明"}, {"settings", {{"sound", false}, {"auto_scroll", true}}}}));
    WindowRig rig;
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), _port));
    QVERIFY(!rig.client->sound_enabled);
    rig.client->start();
    QTRY_VERIFY(rig.window->my_cid().has_value());
    auto other = _member("小红");
    QVERIFY(other);
    QVERIFY(other->send_msg(Json{{"type", "chat"}, {"text", "嗨"}}));
    // Waiting for the text first gives the next check its meaning: the message has been handled,
    // and still no tone was heard.
    QTRY_VERIFY(shown_texts(*rig.window).contains(QStringLiteral("嗨")));
    QCOMPARE(rig.tones, 0);
    // The switch holds from the next message on, without a reconnection. The count then reaches
    // exactly 1, so the silent message is not made up for.
    rig.client->sound_enabled = true;
    QVERIFY(other->send_msg(Json{{"type", "chat"}, {"text", "再嗨"}}));
    QTRY_COMPARE(rig.tones, 1);
}

void TestChatWindow::send_trims_and_shows_it_pending_until_it_comes_back()
{
    WindowRig rig;
    QVERIFY(_open_beside_member(rig));
    auto other = _member("小红");
    QVERIFY(other);
    QTRY_VERIFY(shown_count(*rig.window) >= 1);
    const int before = shown_count(*rig.window);

    // Blanks only: nothing is sent and the input keeps its content.
    const QString blanks = QStringLiteral(" \n\u3000\t ");
    rig.page()->input->setPlainText(blanks);
    QTest::keyClick(rig.page()->input, Qt::Key_Return);
    QCOMPARE(rig.page()->input->toPlainText(), blanks);
    // That nothing was sent can be shown only by listening for a while, here 200 ms.
    QVERIFY(other->silent_for(200));

    rig.page()->input->setPlainText(QStringLiteral("  你好  "));
    // Sends by the button; the other tests use the keys.
    QTest::mouseClick(rig.page()->send_btn, Qt::LeftButton);
    QCOMPARE(rig.page()->input->toPlainText(), QString());
    // Shown at once, marked as pending until the server sends it back;
    // then the relayed message takes its place, once.
    QCOMPARE(shown_count(*rig.window), before + 1);
    QCOMPARE(item_text(shown_items(*rig.window).back()), QStringLiteral("你好"));
    const auto relayed = other->read_type("message");
    QVERIFY(relayed);
    QCOMPARE((*relayed)["text"], Json("你好"));
    // Awaited before the rows are counted: the number of rows is the same before and after the
    // exchange, so it could not show that the relayed message has arrived.
    QTRY_COMPARE(rig.window->pending_bubbles(), std::size_t(0));
    QTRY_COMPARE(shown_count(*rig.window), before + 1);
    QCOMPARE(item_text(shown_items(*rig.window).back()), QStringLiteral("你好"));
    QVERIFY(!is_pending(shown_items(*rig.window).back()));
}

void TestChatWindow::sending_while_disconnected_shows_it_pending()
{
    WindowRig rig;
    // The client is not started either, so no connection can come up and clear the mark while the
    // test looks at it.
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), free_tcp_port()));
    rig.page()->input->setPlainText(QStringLiteral("有人吗"));
    // Return sends with Shift held as well, instead of starting a new line.
    QTest::keyClick(rig.page()->input, Qt::Key_Return, Qt::ShiftModifier);
    QCOMPARE(rig.page()->input->toPlainText(), QString());
    QCoreApplication::processEvents();
    QCOMPARE(bubble_texts(*rig.window), QStringList{QStringLiteral("有人吗")});
    const ShownItem bubble = shown_items(*rig.window).front();
    QVERIFY(is_pending(bubble));
    // The mark is kept in two places, the drawn row and the window's own record by row id, and
    // they have to agree.
    QVERIFY(rig.window->is_pending_row(bubble.id));
    // The mark is drawn below the bubble and read out with it.
    QVERIFY(!item_geometry(bubble).pending.isEmpty());
    QVERIFY(message_model_of(*rig.window)->index(0).data(Qt::AccessibleTextRole).toString().endsWith(QStringLiteral("发送中…")));
    // The message waits in the client's queue, not just on the screen.
    QCOMPARE(rig.client->pending_count(), std::size_t(1));
}

void TestChatWindow::reconnect_does_not_repeat_the_history()
{
    QVERIFY(_start_server());
    {
        // The connection ends with this block. What it said stays in the server's history, which
        // the window then receives on joining.
        auto early = _member("小红");
        QVERIFY(early);
        QVERIFY(early->send_msg(Json{{"type", "chat"}, {"text", "一"}}));
        // Reading the echo before sending on makes sure that the server has dealt with the first
        // message, which fixes the order in the history.
        QVERIFY(early->read_type("message"));
        QVERIFY(early->send_msg(Json{{"type", "chat"}, {"text", "二"}}));
        QVERIFY(early->read_type("message"));
    }
    WindowRig rig;
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), _port));
    rig.window->show();
    rig.client->start();
    QTRY_COMPARE(bubble_texts(*rig.window), (QStringList{"一", "二"}));
    // A copy, as the window's own value is replaced on the next join.
    const Json first_cid = *rig.window->my_cid();

    rig.page()->input->setPlainText(QStringLiteral("三"));
    // Alt with Return sends too.
    QTest::keyClick(rig.page()->input, Qt::Key_Return, Qt::AltModifier);
    QTRY_VERIFY(shown_texts(*rig.window).contains(QStringLiteral("三")));
    QTRY_COMPARE(rig.window->pending_bubbles(), std::size_t(0));   // the relayed one took its place
    // 小红's departure notice may already stand below it.
    const std::vector<ShownItem> shown = shown_items(*rig.window);
    // Searched from the end, because a departure notice may have come in below the message.
    const auto three = std::find_if(shown.rbegin(), shown.rend(),
                                    [](const ShownItem& item) { return item_text(item) == QStringLiteral("三"); });
    QVERIFY(three != shown.rend());
    // Copied out to check later that this very row, and not a redrawn one, is still there after
    // the reconnection.
    const ShownItem own_three = *three;

    // Emptied so that the comparison below sees nothing but the words of the reconnection.
    rig.statuses.clear();
    QTest::mouseClick(rig.page()->reconnect_btn, Qt::LeftButton);
    QTRY_COMPARE(rig.statuses, (QStringList{"connecting", "connected"}));
    // The server gives a new id on every join, so a changed id is the sign that the second join is
    // complete.
    QTRY_VERIFY(rig.window->my_cid() && *rig.window->my_cid() != first_cid);
    QCOMPARE(rig.page()->status_label->text(), QStringLiteral("已连接"));
    // The history came again; the client's log holds it anew ...
    QTRY_COMPARE(rig.histories, 2);
    // (Departure notices of 小红 or of the earlier connection may come in
    // beside it, depending on when the server noticed them.)
    QTRY_COMPARE(logged_messages(*rig.client), size_t(3));
    // ... but the window shows each message once, as it was drawn.
    QCOMPARE(bubble_texts(*rig.window), (QStringList{"一", "二", "三"}));
    // The row was sent under the former id and has to stay on the own side under the new one.
    QTRY_VERIFY(laid_out_as_own(own_three));
    QVERIFY(!rig.statuses.contains(QStringLiteral("disconnected")));

    // A new message after the reconnection is drawn once.
    auto other = _member("小红");
    QVERIFY(other);
    QVERIFY(other->send_msg(Json{{"type", "chat"}, {"text", "四"}}));
    QTRY_COMPARE(bubble_texts(*rig.window), (QStringList{"一", "二", "三", "四"}));
}

void TestChatWindow::cleared_window_draws_the_history_whole()
{
    QVERIFY(_start_server());
    WindowRig rig;
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), _port));
    rig.window->show();
    rig.client->start();
    QTRY_VERIFY(rig.window->my_cid().has_value());
    rig.page()->input->setPlainText(QStringLiteral("我的话"));
    QTest::keyClick(rig.page()->input, Qt::Key_Return);
    QTRY_VERIFY(shown_texts(*rig.window).contains(QStringLiteral("我的话")));
    // Waits for the relayed message to replace the pending one; arriving after the clearing, it
    // would fill the area again.
    QTRY_COMPARE(rig.window->pending_bubbles(), std::size_t(0));
    QTRY_VERIFY(laid_out_as_own(shown_items(*rig.window).back()));

    // Clearing also has to forget which messages were shown. Were they still remembered, the
    // history coming again would be dropped as a repetition and the area would stay empty.
    rig.window->clear_messages();
    QCOMPARE(shown_count(*rig.window), 0);
    rig.window->select_page(0);
    QTest::mouseClick(rig.page()->reconnect_btn, Qt::LeftButton);
    QTRY_COMPARE(bubble_texts(*rig.window), QStringList{QStringLiteral("我的话")});
    // Drawn from the history under the earlier member id: still its own.
    // (The earlier connection's departure notice may come after it.)
    QVERIFY(rig.window->my_cid() != std::optional<Json>(Json(1)));
    // Looks the row up afresh on every call, since notices may be added around it. An item without
    // a row stands for "not found", which is checked before its layout is asked for.
    const auto bubble = [&rig]() -> ShownItem {
        for (const ShownItem& item : shown_items(*rig.window))
            if (item_text(item) == QStringLiteral("我的话"))
                return item;
        return ShownItem{};
    };
    QVERIFY(bubble().row());
    QTRY_VERIFY(laid_out_as_own(bubble()));
}

void TestChatWindow::clearing_the_local_log()
{
    QVERIFY(_start_server());
    // 小红 stays for the whole test: a departure notice arriving after the
    // window joined would be a row of the member's log the test did not
    // count.
    auto early = _member("小红");
    QVERIFY(early);
    QVERIFY(early->send_msg(Json{{"type", "chat"}, {"text", "旧消息"}}));
    QVERIFY(early->read_type("message"));
    WindowRig rig;
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), _port));
    rig.client->start();
    QTRY_VERIFY(shown_texts(*rig.window).contains(QStringLiteral("旧消息")));
    const std::string room(DEFAULT_ROOM);
    QTRY_COMPARE(rig.client->db()->recent(room)->size(), size_t(1));

    SettingsPage* settings = rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"));
    QCOMPARE(settings->clear_hint->text(), QStringLiteral("仅清除本机记录，不影响他人"));
    // One click empties both the log and the area, and both are checked at once without waiting.
    QTest::mouseClick(settings->clear_btn, Qt::LeftButton);
    QCOMPARE(rig.client->db()->recent(room)->size(), size_t(0));
    QCOMPARE(shown_count(*rig.window), 0);
    QCOMPARE(settings->clear_hint->text(), QStringLiteral("已清除本机记录"));
    // The server's log is untouched.
    QCOMPARE(_server->db()->recent(room)->size(), size_t(1));

    // "重连" brings the server's history back into the log and the area.
    QTest::mouseClick(rig.page()->reconnect_btn, Qt::LeftButton);
    QTRY_COMPARE(bubble_texts(*rig.window), QStringList{QStringLiteral("旧消息")});
    // (The earlier connection's departure notice may reach the new one.)
    QTRY_COMPARE(logged_messages(*rig.client), size_t(1));
    // The note tells of the click, not of the present state of the log: it stays although the
    // history is back.
    QCOMPARE(settings->clear_hint->text(), QStringLiteral("已清除本机记录"));
}

void TestChatWindow::sending_pictures()
{
    WindowRig rig;
    QVERIFY(_open_beside_member(rig));
    auto other = _member("小红");
    QVERIFY(other);
    QTRY_VERIFY(shown_count(*rig.window) >= 1);
    const int before = shown_count(*rig.window);

    // Cancelled: nothing.
    rig.picked_file.reset();
    QTest::mouseClick(rig.page()->img_btn, Qt::LeftButton);
    QVERIFY(other->silent_for(200));

    // A wide JPEG goes out as a PNG at the size every copy shows, under its own name.
    const QString jpg = _dir->filePath(QStringLiteral("cat.jpg"));
    QVERIFY(QImageWriter(jpg, "JPG").write(solid_image(2560, 1440, Qt::darkCyan)));
    rig.picked_file = jpg;
    QTest::mouseClick(rig.page()->img_btn, Qt::LeftButton);
    // Given more time than a text, as the picture has to be read, scaled, encoded and sent.
    const auto relayed = other->read_type("message", 10000);
    QVERIFY(relayed);
    QCOMPARE((*relayed)["kind"], Json("image"));
    QImage sent;
    // The picture travels as base64 text. Naming the format makes the loading fail if the bytes
    // were still the JPEG.
    QVERIFY(sent.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString((*relayed)["image"].get<std::string>())), "PNG"));
    // Both sides are halved, 2560 to 1280 and 1440 to 720, so the proportions are kept.
    QCOMPARE(sent.size(), QSize(1280, 720));
    QTRY_COMPARE(shown_count(*rig.window), before + 1);
    QVERIFY(has_picture(shown_items(*rig.window).back()));
    // The bubble shows it 180 wide: 720 × 180 / 1280 = 101.25, cut to 101.
    QCOMPARE(shown_picture(shown_items(*rig.window).back()).size(), QSize(180, 101));

    // A text file named .png: refused on the status line, the dot unchanged.
    const QString fake = _dir->filePath(QStringLiteral("notes.png"));
    {
        // The block closes the file, so its words are on the disk before the window reads it.
        QFile file(fake);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("just some words");
    }
    const QString dot_before = rig.page()->dot->styleSheet();
    rig.picked_file = fake;
    QTest::mouseClick(rig.page()->img_btn, Qt::LeftButton);
    QCOMPARE(rig.page()->status_label->text(), QStringLiteral("图片过大或无法读取"));
    QCOMPARE(rig.page()->dot->styleSheet(), dot_before);
    QVERIFY(other->silent_for(200));
    // The next status word replaces the note.
    QTest::mouseClick(rig.page()->reconnect_btn, Qt::LeftButton);
    QTRY_COMPARE(rig.page()->status_label->text(), QStringLiteral("已连接"));
}

void TestChatWindow::error_note_gives_way_data()
{
    QTest::addColumn<QString>("then");   // what follows the refused picture
    QTest::newRow("a few seconds pass") << "wait";
    QTest::newRow("a text is sent") << "text";
    QTest::newRow("a picture is sent") << "picture";
}

void TestChatWindow::error_note_gives_way()
{
    QFETCH(QString, then);
    WindowRig rig;
    QVERIFY(_open_beside_member(rig));
    // The note has to give way to this word. If the connection came up later, its own status word
    // would end the note and hide what is being tested.
    QTRY_COMPARE(rig.page()->status_label->text(), QStringLiteral("已连接"));
    // Only the case under test may end the note.
    rig.page()->note_ms = then == QLatin1String("wait") ? 100 : 60000;

    const QString fake = _dir->filePath(QStringLiteral("notes.png"));
    {
        QFile file(fake);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("just some words");
    }
    rig.picked_file = fake;
    QTest::mouseClick(rig.page()->img_btn, Qt::LeftButton);
    // Read right after the click, before the event loop runs again, so even the note of 100 ms is
    // still there.
    QCOMPARE(rig.page()->status_label->text(), QStringLiteral("图片过大或无法读取"));

    if (then == QLatin1String("text")) {
        rig.page()->input->setPlainText(QStringLiteral("好了"));
        QTest::mouseClick(rig.page()->send_btn, Qt::LeftButton);
        // Not awaited: with the timer at a minute, it is the sending that brings the word back.
        QCOMPARE(rig.page()->status_label->text(), QStringLiteral("已连接"));
    } else if (then == QLatin1String("picture")) {
        const QString png = _dir->filePath(QStringLiteral("ok.png"));
        QVERIFY(solid_image(20, 10, Qt::green).save(png, "PNG"));
        rig.picked_file = png;
        QTest::mouseClick(rig.page()->img_btn, Qt::LeftButton);
        QCOMPARE(rig.page()->status_label->text(), QStringLiteral("已连接"));
    } else {
        // Here nothing is done but wait; the 100 ms run out well within the time the macro allows.
        QTRY_COMPARE(rig.page()->status_label->text(), QStringLiteral("已连接"));
    }
}

void TestChatWindow::leaving_asks_first()
{
    QVERIFY(_start_server());
    WindowRig rig;
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), _port));
    int hooks = 0;
    bool visible_in_hook = false;
    rig.window->on_exit = [&] {
        ++hooks;
        visible_in_hook = rig.window->isVisible();
        // The client is stopped by now: this never reaches the group.
        rig.client->send_text(QStringLiteral("钩子里发的"));
    };
    rig.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    rig.client->start();
    QTRY_VERIFY(rig.window->my_cid().has_value());
    auto other = _member("小红");
    QVERIFY(other);

    // Anything but Yes: the window and the client carry on.
    rig.leave_answer = false;
    // The window refuses the close event, so close() returns false.
    QVERIFY(!rig.window->close());
    // The second way out, the button of the rail, has to ask as well; together with close() that
    // makes two questions.
    QTest::mouseClick(rig.window->findChild<NavRail*>(QStringLiteral("nav"))->exit_btn, Qt::LeftButton);
    QCOMPARE(rig.leave_questions, 2);
    QVERIFY(rig.window->isVisible());
    QCOMPARE(hooks, 0);
    QVERIFY(other->send_msg(Json{{"type", "chat"}, {"text", "还在吗"}}));
    QTRY_VERIFY(shown_texts(*rig.window).contains(QStringLiteral("还在吗")));
    QVERIFY(other->read_type("message"));   // its own echo

    // Yes: the client stops, the hook runs while the window is still up,
    // then the window closes.
    rig.leave_answer = true;
    // The third way out, and the third question, this time answered with yes.
    rig.window->leave();
    QCOMPARE(hooks, 1);
    QVERIFY(visible_in_hook);
    QVERIFY(!rig.window->isVisible());
    // The server saw the member go, and nothing was said before that.
    for (;;) {
        const auto frame = other->read_json();
        // Ends the test when no frame comes, so the loop cannot go on for ever.
        QVERIFY(frame);
        QVERIFY((*frame)["type"] != Json("message"));
        if ((*frame)["type"] == Json("system"))
            break;
    }
    // The loop ends at the first notice; listening on shows that the text sent in the hook did not
    // follow it either.
    QVERIFY(other->silent_for(300));
    // The last entry as a whole has to be "connected": leaving on purpose reports no
    // "disconnected".
    QVERIFY(rig.statuses.endsWith(QStringLiteral("connected")));

    // Closed for good: a later close asks nothing and runs no hook.
    rig.window->close();
    // Two refusals and one yes; the later close adds nothing to them.
    QCOMPARE(rig.leave_questions, 3);
    QCOMPARE(hooks, 1);
}

void TestChatWindow::auto_scroll_follows_the_preference()
{
    QVERIFY(_start_server());
    WindowRig rig;
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), _port));
    // Low enough for twenty messages to overflow the area, without which there would be nothing to
    // scroll.
    rig.window->resize(860, 400);
    rig.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    rig.client->start();
    QTRY_VERIFY(rig.window->my_cid().has_value());
    auto other = _member("小红");
    QVERIFY(other);
    QScrollBar* bar = message_view_of(*rig.window)->verticalScrollBar();
    for (int i = 0; i < 20; ++i)
        QVERIFY(other->send_msg(Json{{"type", "chat"}, {"text", "第 " + std::to_string(i) + " 条"}}));
    QTRY_VERIFY(shown_texts(*rig.window).contains(QStringLiteral("第 19 条")));
    // The rows exist before the view has laid them out, so the range of the bar is awaited before
    // its value is compared.
    QTRY_VERIFY(bar->maximum() > 0);
    QTRY_COMPARE(bar->value(), bar->maximum());

    // Unticked: the view stays where it is, at the end as new items come ...
    rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"))->set_scroll->click();
    QVERIFY(!rig.window->auto_scroll);
    const int end = bar->value();
    QVERIFY(other->send_msg(Json{{"type", "chat"}, {"text", "不滚动"}}));
    QTRY_VERIFY(shown_texts(*rig.window).contains(QStringLiteral("不滚动")));
    // Staying put can be told from following only once the range has grown beyond the old end.
    QTRY_VERIFY(bar->maximum() > end);
    QTest::qWait(50);   // proves the view did not move after the layout ran
    QCOMPARE(bar->value(), end);
    // ... and where the user scrolled to.
    bar->setValue(0);
    QCOMPARE(bar->value(), 0);
    // The numbering goes on from the first twenty, so the text waited for below cannot be one
    // already shown.
    for (int i = 20; i < 30; ++i)
        QVERIFY(other->send_msg(Json{{"type", "chat"}, {"text", "第 " + std::to_string(i) + " 条"}}));
    QTRY_VERIFY(shown_texts(*rig.window).contains(QStringLiteral("第 29 条")));
    QTest::qWait(50);   // proves the view did not move after the layout ran
    QCOMPARE(bar->value(), 0);
}

// Supplies main() with a QApplication, which widgets need. The include below is there because a
// class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TestChatWindow)
#include "tst_chat_window.moc"
