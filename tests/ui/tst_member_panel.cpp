// Who is here, as the chat window shows it: "在线 N" in the top bar and the
// side panel, against a real server (arrivals, departures, avatar and
// nickname changes) and against an old host that sends no list.

#include "app/style_sheet.h"
#include "config/files.h"
#include "network/server.h"
#include "storage/db.h"
#include "support/net_support.h"
#include "support/window_support.h"
#include "ui/avatar.h"
#include "ui/avatar_picker.h"
#include "ui/member_panel.h"
#include "ui/mention_completer.h"
#include "ui/settings_page.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QLineEdit>
#include <QTextEdit>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// Gives the panel's texts in the order they are displayed, so the comparisons check order as well
// as content. The panel is looked up by its object name, and the window must contain one by that
// name.
QStringList entries(const ChatWindow& window)
{
    QStringList out;
    for (int i = 0; i < window.findChild<MemberPanel*>(QStringLiteral("member-panel"))->list->count(); ++i)
        out << window.findChild<MemberPanel*>(QStringLiteral("member-panel"))->list->item(i)->text();
    return out;
}

// An avatar in the form it has in a message. The same value goes out in a join and, through
// Avatar::from_json(), into the expected picture.
Json red()
{
    return Json {{"mode", "color"}, {"color", "#EF4444"}, {"image", ""}};
}

// Answers the member's join as cid 2 beside member 甲 (cid 1), and sends
// the list of the two.
bool join_with_two_members(RawFrameConn& conn)
{
    // The && keeps the order: the list goes out only after the join answer was sent, and the
    // result is false if either send fails.
    return conn.send_msg(Json {{"type", "joined"}, {"cid", 2}, {"nickname", "小明"}, {"history", Json::array()}})
        && conn.send_msg(Json {{"type", "members"},
                               {"members", Json::array({Json {{"cid", 1}, {"nickname", "甲"}},
                                                        Json {{"cid", 2}, {"nickname", "小明"}}})}});
}

// Saves a picture of `w` when QUORRIN_SCREENSHOT_DIR names a folder.
void screenshot(QWidget* w, const char* name)
{
    // An unset variable reads as an empty array, so an ordinary run writes no file. The result of
    // save() is not looked at, so a picture that cannot be written fails no test.
    const QByteArray dir = qgetenv("QUORRIN_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        w->grab().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + QLatin1String(name));
}

} // namespace

// In most of these tests the fixture's _listener and _conn play the server by hand, which allows
// messages a ChatServer might not send; the first test starts a ChatServer instead. The slots
// ending in _data fill the table for the slot of the same name.
class TestMemberPanel : public QObject, private ScriptedWindowFixture {
    Q_OBJECT
private slots:
    void initTestCase() { _start_case(); }
    // A failed check in init() makes Qt Test skip the test function, so no test runs on a
    // half-built fixture.
    void init() { QVERIFY(_start_test()); }

    void real_server_keeps_the_panel_current();
    void old_host_shows_no_count_and_no_panel();
    void malformed_list_keeps_the_previous_one();
    void count_is_hidden_while_not_connected();
    void at_sign_offers_the_members_nicknames();
    void nickname_field_follows_the_start_dialogs_rules_data();
    void nickname_field_follows_the_start_dialogs_rules();
};

// One long run in which each step starts from the state the step before left: alone, a second
// member arrives, changes avatar and nickname, our own nickname changes, the other leaves.
void TestMemberPanel::real_server_keeps_the_panel_current()
{
    // Declared before the server, so it is destroyed after it and the database's folder outlasts
    // the server that uses it.
    QTemporaryDir host_dir;
    // Port 0 leaves the choice of a free port to the system, so the window has to be given
    // bound_port().
    auto server = ChatServer::create(host_dir.filePath("host.db").toStdString(), 0, "default", "127.0.0.1");
    QVERIFY(server && server->start());
    WindowRig rig;
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), server->bound_port()));
    rig.window->resize(760, 520);
    rig.window->show();
    // isVisible() is true only if all the parents are shown too, so the checks on the button and
    // the panel need the window up first.
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    rig.client->start();
    QPushButton* count = rig.page()->members_btn;
    // The count comes over the network, hence the repeated check. The mouse click below acts
    // inside this process and is checked at once.
    QTRY_COMPARE(count->text(), QStringLiteral("在线 1"));
    QVERIFY(count->isVisible());
    QVERIFY(!rig.window->findChild<MemberPanel*>(QStringLiteral("member-panel"))->isVisible());
    QTest::mouseClick(count, Qt::LeftButton);
    QVERIFY(rig.window->findChild<MemberPanel*>(QStringLiteral("member-panel"))->isVisible());
    QCOMPARE(entries(*rig.window), QStringList({"小明（我）"}));

    // Arrival: a member with a colour avatar.
    RawFrameConn other;
    QVERIFY(other.connect_to(server->bound_port()));
    QVERIFY(other.send_msg(Json {{"type", "join"}, {"nickname", "阿红"}, {"avatar", red()}}));
    QVERIFY(other.read_type("joined"));
    QTRY_COMPARE(count->text(), QStringLiteral("在线 2"));
    // Compared without waiting: once the button counts two, the list must name both already.
    QCOMPARE(entries(*rig.window), QStringList({"小明（我）", "阿红"}));
    QListWidgetItem* item = rig.window->findChild<MemberPanel*>(QStringLiteral("member-panel"))->list->item(1);
    QCOMPARE(item->data(Qt::AccessibleTextRole).toString(), QStringLiteral("阿红"));
    QCOMPARE(rig.window->findChild<MemberPanel*>(QStringLiteral("member-panel"))->list->accessibleName(), QStringLiteral("在线成员"));
    QCOMPARE(item->icon().pixmap(28, 28).toImage(),
             avatar_pixmap(QStringLiteral("阿红"), 28, Avatar::from_json(red())).toImage());
    // The application's style is set only for the picture and taken off again, so the remaining
    // checks run unstyled as before. The short wait lets the window repaint.
    qApp->setStyleSheet(app_style_sheet());
    QTest::qWait(50);
    screenshot(rig.window.get(), "member-panel.png");
    qApp->setStyleSheet(QString());

    // Avatar change: the entry is drawn anew.
    QVERIFY(other.send_msg(Json {{"type", "avatar"}, {"avatar", default_avatar()}}));
    // The item is fetched again on each try instead of using `item` from above, so the check holds
    // whether the entry was changed in place or replaced by a new one.
    QTRY_COMPARE(rig.window->findChild<MemberPanel*>(QStringLiteral("member-panel"))->list->item(1)->icon().pixmap(28, 28).toImage(),
                 avatar_pixmap(QStringLiteral("阿红"), 28, Avatar::from_json(default_avatar())).toImage());

    // Nickname change of the other member, then of our own through the settings page.
    QVERIFY(other.send_msg(Json {{"type", "nickname"}, {"nickname", "小红"}}));
    QTRY_COMPARE(entries(*rig.window), QStringList({"小明（我）", "小红"}));
    QTRY_VERIFY(shown_texts(*rig.window).contains(QStringLiteral("阿红 改名为 小红")));
    QString renamed;
    rig.window->on_nickname_changed = [&renamed](const QString& n) { renamed = n; };
    // setText() does not emit editingFinished(), so the signal is emitted by hand in the next
    // line. The blanks on both sides must be gone in everything that follows: "  大明 " becomes
    // "大明".
    rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"))->set_nickname->setText(QStringLiteral("  大明 "));
    emit rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"))->set_nickname->editingFinished();
    // The callback, the saved profile and the window title must be right as soon as the signal
    // returns. The list entry and the notice further down are waited for.
    QCOMPARE(renamed, QStringLiteral("大明"));
    QCOMPARE(load_profile()["nickname"], Json("大明"));
    QCOMPARE(rig.window->windowTitle(), QStringLiteral("Quorrin · 大明@test"));
    QTRY_COMPARE(entries(*rig.window), QStringList({"大明（我）", "小红"}));
    QTRY_VERIFY(shown_texts(*rig.window).contains(QStringLiteral("小明 改名为 大明")));

    // Departure.
    other.close();
    QTRY_COMPARE(count->text(), QStringLiteral("在线 1"));
    QCOMPARE(entries(*rig.window), QStringList({"大明（我）"}));
    // The client stops first, so it is not still running when its server ends.
    rig.client->stop();
    server->stop();
}

// The hand-played host sends a join answer and a notice but never a "members" message, so the
// window has no list to show at any point.
void TestMemberPanel::old_host_shows_no_count_and_no_panel()
{
    WindowRig rig;
    QVERIFY(_connect(rig));
    QVERIFY(_conn->send_msg(Json {{"type", "joined"}, {"cid", 1}, {"nickname", "小明"}, {"history", Json::array()}}));
    QTRY_COMPARE(rig.histories, 1);
    // This notice is the proof that the window handles what comes after the join; only then does
    // the missing count mean something.
    QVERIFY(_conn->send_msg(Json {{"type", "system"}, {"text", "乙 加入了群聊"}, {"ts", 1.0}}));
    QTRY_COMPARE(shown_count(*rig.window), 1);
    QVERIFY(!rig.page()->members_btn->isVisible());
    // Asking for the panel without a list must leave it hidden.
    rig.window->toggle_members();
    QVERIFY(!rig.window->findChild<MemberPanel*>(QStringLiteral("member-panel"))->isVisible());
    // A nickname change against it: the message goes out (and is ignored
    // there); the next join carries the new nickname.
    rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"))->set_nickname->setText(QStringLiteral("阿明"));
    emit rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"))->set_nickname->editingFinished();
    QCOMPARE(_conn->read_json(), std::optional<Json>(Json {{"type", "nickname"}, {"nickname", "阿明"}}));
    _conn->close();
    // The client connects again by itself after the close. The wait of up to ten seconds leaves
    // room for its pause before the new attempt.
    _conn = _listener->accept_one(10000);
    QVERIFY(_conn);
    auto join = _conn->read_type("join");
    QVERIFY(join);
    QCOMPARE(join->at("nickname"), Json("阿明"));
}

void TestMemberPanel::malformed_list_keeps_the_previous_one()
{
    WindowRig rig;
    QVERIFY(_connect(rig));
    QVERIFY(join_with_two_members(*_conn));
    QTRY_COMPARE(rig.page()->members_btn->text(), QStringLiteral("在线 2"));
    // The first entry is well formed, the second has a text as its cid. The list must be refused
    // as a whole: keeping just the good entry would show "在线 1".
    QVERIFY(_conn->send_json(R"({"type": "members", "members": [{"cid": 1, "nickname": "甲"}, {"cid": "x", "nickname": "乙"}]})"));
    // Sent behind the bad list on the same connection, so once "marker" is shown the list has been
    // dealt with and the unchanged count is no accident of timing.
    QVERIFY(_conn->send_json(R"({"type": "system", "text": "marker", "ts": 1.0})"));
    QTRY_VERIFY(shown_texts(*rig.window).contains(QStringLiteral("marker")));
    QCOMPARE(rig.page()->members_btn->text(), QStringLiteral("在线 2"));
    rig.window->toggle_members();
    // The entries keep the order of the list: our own, cid 2, stays second and is not moved to the
    // front.
    QCOMPARE(entries(*rig.window), QStringList({"甲", "小明（我）"}));
}

// Without a connection nobody is known to be online: the count and the
// panel go, and the next member list brings them back.
void TestMemberPanel::count_is_hidden_while_not_connected()
{
    WindowRig rig;
    QVERIFY(_connect(rig));
    QVERIFY(join_with_two_members(*_conn));
    QPushButton* count = rig.page()->members_btn;
    auto* panel = rig.window->findChild<MemberPanel*>(QStringLiteral("member-panel"));
    QTRY_COMPARE(count->text(), QStringLiteral("在线 2"));
    QVERIFY(count->isVisible());
    rig.window->toggle_members();
    QVERIFY(panel->isVisible());

    _conn->close();
    QTRY_VERIFY(rig.statuses.contains(QStringLiteral("disconnected")));
    QVERIFY(!count->isVisible());
    QVERIFY(!panel->isVisible());
    rig.window->toggle_members();   // nothing to show
    QVERIFY(!panel->isVisible());

    // Connected again: the count waits for the list the window asks for.
    _conn = _listener->accept_one(10000);
    QVERIFY(_conn);
    QVERIFY(_conn->read_type("join"));
    // The new connection gets another cid, 3 instead of 2, so the old list would no longer fit.
    QVERIFY(_conn->send_msg(Json {{"type", "joined"}, {"cid", 3}, {"nickname", "小明"}, {"history", Json::array()}}));
    QVERIFY(_conn->read_type("members"));
    QTRY_COMPARE(rig.statuses.last(), QStringLiteral("connected"));
    // Connected, but the request just read is still unanswered: the old "在线 2" must not come back
    // in the meantime.
    QVERIFY(!count->isVisible());
    QVERIFY(_conn->send_msg(Json {{"type", "members"}, {"members", Json::array({Json {{"cid", 3}, {"nickname", "小明"}}})}}));
    QTRY_VERIFY(count->isVisible());
    QCOMPARE(count->text(), QStringLiteral("在线 1"));
}

void TestMemberPanel::at_sign_offers_the_members_nicknames()
{
    WindowRig rig;
    QVERIFY(_connect(rig));
    QVERIFY(_conn->send_msg(Json {{"type", "joined"}, {"cid", 1}, {"nickname", "小明"}, {"history", Json::array()}}));
    QVERIFY(_conn->send_msg(Json {{"type", "members"},
                                  {"members", Json::array({Json {{"cid", 1}, {"nickname", "小明"}},
                                                           Json {{"cid", 2}, {"nickname", "乙"}},
                                                           Json {{"cid", 3}, {"nickname", "Anna"}},
                                                           Json {{"cid", 4}, {"nickname", "Ann"}}})}}));
    MentionCompleter* mc = rig.window->findChild<MentionCompleter*>(QStringLiteral("mention-completer"));
    QTRY_COMPARE(mc->nicknames(), QStringList({"乙", "Anna", "Ann"}));   // not the member itself
    QTextEdit* input = rig.page()->input;
    rig.window->activateWindow();
    input->setFocus();
    input->insertPlainText(QStringLiteral("你好 "));   // typed by an input method
    QTest::keyClicks(input, QStringLiteral("@"));
    QAbstractItemView* popup = mc->completer()->popup();
    QTRY_VERIFY(popup->isVisible());
    QCOMPARE(mc->completer()->completionCount(), 3);
    // Small letters find "Anna" and "Ann", so case does not matter; "乙" drops out and three become
    // two.
    QTest::keyClicks(input, QStringLiteral("an"));
    QCOMPARE(mc->completer()->completionCount(), 2);
    // Enter picks the nickname and sends nothing.
    QTest::keyClick(popup, Qt::Key_Down);
    QTest::keyClick(popup, Qt::Key_Return);
    // The typed "@an" is replaced as a whole by the nickname and a blank after it, and the text
    // before the "@" stays.
    QCOMPARE(input->toPlainText(), QStringLiteral("你好 @Anna "));
    QVERIFY(!popup->isVisible());
    QVERIFY(_conn->silent_for(200));
    // A blank after the "@" ends the offer; no "@", no offer.
    QTest::keyClicks(input, QStringLiteral("@ x"));
    QVERIFY(!popup->isVisible());
    input->clear();
    QTest::keyClicks(input, QStringLiteral("hello"));
    QVERIFY(!popup->isVisible());
    // Enter with nothing chosen takes the first nickname offered.
    input->clear();
    QTest::keyClicks(input, QStringLiteral("@A"));
    QTRY_VERIFY(popup->isVisible());
    // Key_Enter is the keypad's key, a different code from the Key_Return used above; both must
    // pick.
    QTest::keyClick(popup, Qt::Key_Enter);
    QCOMPARE(input->toPlainText(), QStringLiteral("@Anna "));
    QVERIFY(_conn->silent_for(200));
}

void TestMemberPanel::nickname_field_follows_the_start_dialogs_rules_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("kept");    // what the field and the client hold afterwards
    QTest::addColumn<bool>("saved");
    QTest::newRow("blanks around") << QStringLiteral(" 阿明 ") << QStringLiteral("阿明") << true;
    // U+3000 is the wide blank of Chinese input and counts as a blank too, so nothing is left and
    // the old nickname returns.
    QTest::newRow("blanks only") << QStringLiteral(" \u3000 ") << QStringLiteral("小明") << false;
    QTest::newRow("empty") << QString() << QStringLiteral("小明") << false;
    QTest::newRow("unchanged") << QStringLiteral("小明") << QStringLiteral("小明") << false;
    QTest::newRow("24 characters") << QString(24, QChar(u'名')) << QString(24, QChar(u'名')) << true;
    // One character over the limit is cut off, not refused: 25 typed, 24 kept and saved.
    QTest::newRow("25 characters") << QString(25, QChar(u'名')) << QString(24, QChar(u'名')) << true;
}

void TestMemberPanel::nickname_field_follows_the_start_dialogs_rules()
{
    QFETCH(QString, typed);
    QFETCH(QString, kept);
    QFETCH(bool, saved);
    WindowRig rig;
    // The client is built but not started, so the rules are checked without any connection.
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), _listener->port()));
    QLineEdit* field = rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"))->set_nickname;
    QCOMPARE(field->text(), QStringLiteral("小明"));
    field->setText(typed);
    emit field->editingFinished();
    QCOMPARE(field->text(), kept);
    QCOMPARE(rig.client->nickname(), kept);
    // For the rows with `saved` false, `kept` is the old "小明", so this also fails if the profile
    // was written although nothing changed.
    QCOMPARE(load_profile().contains("nickname") && load_profile()["nickname"] == Json(kept.toStdString()), saved);
}

// Makes a main() with a QApplication that runs the slots. The include below is needed because the
// Q_OBJECT class stands in a .cpp file.
QTEST_MAIN(TestMemberPanel)
#include "tst_member_panel.moc"
