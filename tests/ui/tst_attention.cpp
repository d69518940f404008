// What is new while the user looks elsewhere: the unread count in the
// title and on the tray icon, the balloon and its switch, mentions, and
// what the close button does with and without a tray.

#include "app/style_sheet.h"
#include "config/files.h"
#include "support/net_support.h"
#include "support/window_support.h"
#include "ui/settings_page.h"
#include "ui/tray.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {

Json message(int cid, double ts, const char* nickname, const std::string& text)
{
    return Json {{"type", "message"}, {"cid", cid}, {"nickname", nickname}, {"kind", "text"},
                 {"text", text}, {"ts", ts}, {"avatar", nullptr}};
}

Json joined(int cid)
{
    return Json {{"type", "joined"}, {"cid", cid}, {"nickname", "小明"}, {"history", Json::array()}};
}

void screenshot(QWidget* w, const char* name)
{
    const QByteArray dir = qgetenv("QUORRIN_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        w->grab().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + QLatin1String(name));
}

struct Balloon {
    QString title;
    QString body;
};

} // namespace

class TestAttention : public QObject, private ScriptedWindowFixture {
    Q_OBJECT
private slots:
    void initTestCase() { _start_case(); }
    void init()
    {
        set_tray_available_override(std::nullopt);
        QVERIFY(_start_test());
    }
    void cleanup() { set_tray_available_override(std::nullopt); }

    void title_data();
    void title();
    void notification_text_data();
    void notification_text();
    void badge_shows_the_count();
    void unread_counts_other_members_messages_while_away();
    void mention_is_marked_counted_and_always_sounds();
    void notification_switch();
    void close_without_a_tray_leaves();
    void close_with_a_tray_stays_in_the_group();
    void close_to_tray_switched_off_leaves();

private:
    // Whether this platform draws glyphs at all: "3" and "4" painted into
    // two images differ.
    static bool _draws_text()
    {
        const auto draw = [](const QString& text) {
            QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            QPainter painter(&image);
            painter.drawText(image.rect(), Qt::AlignCenter, text);
            return image;
        };
        return draw(QStringLiteral("3")) != draw(QStringLiteral("4"));
    }

    // A joined window (member id 1) that counts itself as not looked at.
    bool _away(WindowRig& rig, QList<Balloon>* balloons = nullptr)
    {
        if (!_connect(rig) || !_conn->send_msg(joined(1)))
            return false;
        rig.window->window_active = [] { return false; };
        if (balloons)
            rig.window->show_notification = [balloons](const QString& t, const QString& b) { *balloons << Balloon {t, b}; };
        return QTest::qWaitFor([&] { return rig.window->my_cid().has_value(); }, NET_WAIT_MS);
    }
};

void TestAttention::title_data()
{
    QTest::addColumn<int>("unread");
    QTest::addColumn<int>("mentions");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("tooltip");
    QTest::newRow("nothing new") << 0 << 0 << "Quorrin · 小明@1.2.3.4:9527" << "Quorrin · G\n0 条未读";
    QTest::newRow("three") << 3 << 0 << "(3) Quorrin · 小明@1.2.3.4:9527" << "Quorrin · G\n3 条未读";
    QTest::newRow("one mention") << 2 << 1 << "(2) [有人@我] Quorrin · 小明@1.2.3.4:9527"
                                 << "Quorrin · G\n2 条未读，1 条@我";
    QTest::newRow("two mentions") << 5 << 2 << "(5) [有人@我 ×2] Quorrin · 小明@1.2.3.4:9527"
                                  << "Quorrin · G\n5 条未读，2 条@我";
}

void TestAttention::title()
{
    QFETCH(int, unread);
    QFETCH(int, mentions);
    QFETCH(QString, title);
    QFETCH(QString, tooltip);
    QCOMPARE(attention_title(QStringLiteral("小明@1.2.3.4:9527"), unread, mentions), title);
    QCOMPARE(tray_tooltip(QStringLiteral("G"), unread, mentions), tooltip);
}

void TestAttention::notification_text_data()
{
    QTest::addColumn<QByteArray>("msg");
    QTest::addColumn<QString>("text");
    QTest::newRow("text") << QByteArray(R"({"kind": "text", "text": "你好"})") << "你好";
    QTest::newRow("first line") << QByteArray(R"({"kind": "text", "text": "  第一行\n第二行"})") << "第一行";
    QTest::newRow("carriage return") << QByteArray(R"({"kind": "text", "text": "a\rb"})") << "a";
    QTest::newRow("picture") << QByteArray(R"({"kind": "image", "image": "iVBOR"})") << "[图片]";
    QTest::newRow("picture without data") << QByteArray(R"({"kind": "image", "image": ""})") << "";
    QTest::newRow("markup stays text") << QByteArray(R"({"text": "<b>x</b> &amp;"})") << "<b>x</b> &amp;";
    QTest::newRow("controls become blanks") << QByteArray(R"({"text": "a\u0007b\u202Ec"})") << "a b c";
    QTest::newRow("100 characters") << QByteArray(R"({"text": ")" + QByteArray(100, 'x') + "\"}")
                                    << QString(100, QChar(u'x'));
    QTest::newRow("101 characters") << QByteArray(R"({"text": ")" + QByteArray(101, 'x') + "\"}")
                                    << QString(100, QChar(u'x'));
    QTest::newRow("astral kept whole") << QByteArray(R"({"text": ")" + QByteArray("\xF0\x9F\x98\x80").repeated(101) + "\"}")
                                       << QString::fromUtf8("😀").repeated(100);
    QTest::newRow("text not a string") << QByteArray(R"({"text": 5})") << "";
}

void TestAttention::notification_text()
{
    QFETCH(QByteArray, msg);
    QFETCH(QString, text);
    const auto parsed = parse_json(msg.toStdString());
    QVERIFY(parsed);
    QCOMPARE(quorrin::notification_text(ChatItem::from_json(*parsed)), text);
}

void TestAttention::badge_shows_the_count()
{
    const QImage none = badge_pixmap(0).toImage();
    const QImage three = badge_pixmap(3).toImage();
    QCOMPARE(three.size(), QSize(64, 64));
    QVERIFY(none != three);
    QVERIFY(badge_pixmap(3).toImage() == three);
    QVERIFY(badge_pixmap(100).toImage() == badge_pixmap(250).toImage());   // "99+"
    // The digits themselves need a font the platform can draw with; the
    // offscreen platform of a Windows build under an emulator has none.
    if (_draws_text())
        QVERIFY(badge_pixmap(4).toImage() != three);
    // The badge's red sits in the top right corner.
    const QColor corner = three.pixelColor(33, 18);   // inside the badge, beside the digit
    QVERIFY2(corner.red() > 200 && corner.green() < 120, qPrintable(corner.name()));
    const QByteArray dir = qgetenv("QUORRIN_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        badge_pixmap(7, 128).save(QString::fromLocal8Bit(dir) + QStringLiteral("/tray-badge.png"));
}

void TestAttention::unread_counts_other_members_messages_while_away()
{
    WindowRig rig;
    QVERIFY(_away(rig));
    const QString plain = QStringLiteral("Quorrin · 小明@test");
    QCOMPARE(rig.window->windowTitle(), plain);
    QVERIFY(_conn->send_msg(message(2, 10.0, "乙", "一")));
    QVERIFY(_conn->send_msg(message(1, 11.0, "小明", "我自己的")));   // own: not counted
    QVERIFY(_conn->send_msg(Json {{"type", "system"}, {"text", "丙 加入了群聊"}, {"ts", 12.0}}));
    QVERIFY(_conn->send_msg(message(3, 13.0, "丙", "二")));
    QTRY_COMPARE(shown_count(*rig.window), 4);
    QCOMPARE(rig.window->unread(), 2);
    QCOMPARE(rig.window->windowTitle(), QStringLiteral("(2) ") + plain);
    // A history is no news.
    QVERIFY(_conn->send_msg(Json {{"type", "joined"}, {"cid", 1}, {"nickname", "小明"},
                                  {"history", Json::array({Json {{"cid", 5}, {"nickname", "丁"}, {"kind", "text"},
                                                                 {"text", "旧"}, {"ts", 1.0}}})}}));
    QTRY_COMPARE(rig.histories, 1);
    QCOMPARE(rig.window->unread(), 2);

    // Looking at the window resets it; a message then is not counted.
    rig.window->window_active = [] { return true; };
    rig.window->reset_unread();
    QCOMPARE(rig.window->unread(), 0);
    QCOMPARE(rig.window->windowTitle(), plain);
    QVERIFY(_conn->send_msg(message(2, 14.0, "乙", "三")));
    QTRY_COMPARE(shown_count(*rig.window), 6);
    QCOMPARE(rig.window->unread(), 0);
    QCOMPARE(rig.window->windowTitle(), plain);

    // The window becoming active resets the count through its own event.
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
    rig.window->window_active = [] { return false; };
    QVERIFY(_conn->send_msg(message(2, 15.0, "乙", "四")));
    QTRY_COMPARE(rig.window->unread(), 1);
    rig.window->activateWindow();
    QTRY_COMPARE(rig.window->unread(), 0);
}

void TestAttention::mention_is_marked_counted_and_always_sounds()
{
    WindowRig rig;
    QVERIFY(_away(rig));
    rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"))->set_sound->setChecked(false);   // the beep is off
    QVERIFY(!rig.client->sound_enabled);
    QVERIFY(_conn->send_msg(message(2, 10.0, "乙", "普通消息")));
    QVERIFY(_conn->send_msg(message(2, 11.0, "乙", "@小明 晚上一起吃饭？")));
    QVERIFY(_conn->send_msg(message(2, 12.0, "乙", "@小明明 不是你")));
    QVERIFY(_conn->send_msg(Json {{"type", "members"},
                                  {"members", Json::array({Json {{"cid", 1}, {"nickname", "小明"}},
                                                           Json {{"cid", 2}, {"nickname", "乙"}},
                                                           Json {{"cid", 3}, {"nickname", "小明明"}}})}}));
    QTRY_COMPARE(rig.window->members().size(), 3);
    QVERIFY(_conn->send_msg(message(3, 13.0, "小明明", "@小明明 自言自语")));
    QVERIFY(_conn->send_msg(message(1, 14.0, "小明", "@小明 我自己")));
    QTRY_COMPARE(shown_count(*rig.window), 5);
    const auto items = shown_items(*rig.window);
    QList<bool> marked;
    for (const ShownItem& item : items)
        marked << is_mention(item);
    // Without a member list "@小明明" reads as a mention of 小明.
    QCOMPARE(marked, QList<bool>({false, true, true, false, false}));
    // A screen reader says so, too.
    QCOMPARE(message_model_of(*rig.window)->index(1).data(Qt::AccessibleDescriptionRole).toString(), QStringLiteral("有人@我"));
    QCOMPARE(message_model_of(*rig.window)->index(0).data(Qt::AccessibleDescriptionRole).toString(), QString());
    QCOMPARE(rig.tones, 2);   // only the mentions sound
    QCOMPARE(rig.window->unread(), 4);
    QCOMPARE(rig.window->unread_mentions(), 2);
    QCOMPARE(rig.window->windowTitle(), QStringLiteral("(4) [有人@我 ×2] Quorrin · 小明@test"));
    qApp->setStyleSheet(app_style_sheet());
    rig.window->resize(700, 460);
    QTest::qWait(50);
    screenshot(rig.window.get(), "mention.png");
    qApp->setStyleSheet(QString());
}

void TestAttention::notification_switch()
{
    set_tray_available_override(true);
    WindowRig rig;
    QList<Balloon> balloons;
    QVERIFY(_away(rig, &balloons));
    QVERIFY(rig.window->notify_enabled);   // on by default
    QCheckBox* box = rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"))->set_notify;
    QVERIFY(box->isChecked() && box->isEnabled());
    QVERIFY(_conn->send_msg(message(2, 10.0, "乙", "第一行\n第二行")));
    QVERIFY(_conn->send_msg(Json {{"type", "message"}, {"cid", 2}, {"nickname", "乙"}, {"kind", "image"},
                                  {"image", "iVBORw0KGgo="}, {"name", "a.png"}, {"ts", 11.0}}));
    QTRY_COMPARE(balloons.size(), 2);
    QCOMPARE(balloons[0].title, QStringLiteral("乙"));
    QCOMPARE(balloons[0].body, QStringLiteral("第一行"));
    QCOMPARE(balloons[1].body, QStringLiteral("[图片]"));
    // The tray shows the count.
    QVERIFY(rig.window->findChild<GroupTray*>(QStringLiteral("group-tray"))->exists());
    QCOMPARE(rig.window->findChild<GroupTray*>(QStringLiteral("group-tray"))->icon()->toolTip(), QStringLiteral("Quorrin · 小明@test\n2 条未读"));

    qApp->setStyleSheet(app_style_sheet());
    rig.window->select_page(2);
    rig.window->resize(760, 640);
    rig.window->show();
    QTest::qWait(50);
    screenshot(rig.window.get(), "settings.png");
    rig.window->select_page(0);
    qApp->setStyleSheet(QString());

    box->setChecked(false);
    QCOMPARE(load_profile()["settings"]["notify"], Json(false));
    QCOMPARE(load_profile()["settings"]["sound"], Json(true));   // other preferences stay
    QVERIFY(_conn->send_msg(message(2, 12.0, "乙", "安静")));
    QTRY_COMPARE(rig.window->unread(), 3);
    QCOMPARE(balloons.size(), 2);

    // A new window reads the switch from the profile.
    WindowRig again;
    QVERIFY(again.build(*_dir, QStringLiteral("小明"), _listener->port(), std::nullopt, nullptr,
                        QStringLiteral("again.db")));
    QVERIFY(!again.window->notify_enabled);
    QVERIFY(!again.window->findChild<SettingsPage*>(QStringLiteral("settings-page"))->set_notify->isChecked());
}

void TestAttention::close_without_a_tray_leaves()
{
    set_tray_available_override(false);
    WindowRig rig;
    QVERIFY(_connect(rig));
    QVERIFY(!rig.window->findChild<GroupTray*>(QStringLiteral("group-tray"))->exists());
    QVERIFY(!rig.window->close_to_tray);   // off where there is no tray
    QVERIFY(!rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"))->set_close_to_tray->isChecked());
    QVERIFY(!rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"))->set_close_to_tray->isEnabled());
    // Even a profile that asks for it cannot hide the window with no tray to bring it back.
    rig.window->close_to_tray = true;
    rig.leave_answer = false;
    rig.window->close();
    QCOMPARE(rig.leave_questions, 1);
    QVERIFY(rig.window->isVisible());
    int exits = 0;
    rig.window->on_exit = [&exits] { ++exits; };
    rig.leave_answer = true;
    rig.window->close();
    QCOMPARE(rig.leave_questions, 2);
    QCOMPARE(exits, 1);
    QVERIFY(!rig.window->isVisible());
}

void TestAttention::close_with_a_tray_stays_in_the_group()
{
    set_tray_available_override(true);
    WindowRig rig;
    QVERIFY(_connect(rig));
    QVERIFY(rig.window->findChild<GroupTray*>(QStringLiteral("group-tray"))->exists());
    QVERIFY(rig.window->close_to_tray);   // on by default where there is a tray
    QVERIFY(rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"))->set_close_to_tray->isChecked());
    int exits = 0;
    rig.window->on_exit = [&exits] { ++exits; };
    rig.window->close();
    QCOMPARE(rig.leave_questions, 0);
    QVERIFY(!rig.window->isVisible());
    QCOMPARE(exits, 0);
    // Still in the group: what the host sends still arrives.
    QVERIFY(_conn->send_msg(joined(1)));
    QVERIFY(_conn->send_msg(message(2, 10.0, "乙", "还在吗")));
    QTRY_COMPARE(shown_count(*rig.window), 1);
    QVERIFY(rig.window->isHidden());
    QCOMPARE(rig.window->unread(), 1);   // a hidden window is not looked at

    // The tray menu: "打开" brings it back, "退出群聊" asks as the rail does.
    QMenu* menu = rig.window->findChild<GroupTray*>(QStringLiteral("group-tray"))->menu();
    QVERIFY(menu);
    QList<QAction*> actions = menu->actions();
    QCOMPARE(actions.size(), 2);
    QCOMPARE(actions[0]->text(), QStringLiteral("打开"));
    QCOMPARE(actions[1]->text(), QStringLiteral("退出群聊"));
    actions[0]->trigger();
    QVERIFY(rig.window->isVisible());
    rig.window->hide();
    rig.leave_answer = false;
    actions[1]->trigger();
    QCOMPARE(rig.leave_questions, 1);
    QCOMPARE(exits, 0);
    rig.leave_answer = true;
    actions[1]->trigger();
    QCOMPARE(rig.leave_questions, 2);
    QCOMPARE(exits, 1);
    QVERIFY(!rig.window->isVisible());
    QVERIFY(!rig.window->findChild<GroupTray*>(QStringLiteral("group-tray"))->icon()->isVisible());
    // The rail's exit button asks too, whatever the switch says.
}

void TestAttention::close_to_tray_switched_off_leaves()
{
    set_tray_available_override(true);
    WindowRig rig;
    QVERIFY(_connect(rig));
    rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"))->set_close_to_tray->setChecked(false);
    QCOMPARE(load_profile()["settings"]["close_to_tray"], Json(false));
    QVERIFY(!rig.window->close_to_tray);
    rig.leave_answer = false;
    rig.window->close();
    QCOMPARE(rig.leave_questions, 1);
    QVERIFY(rig.window->isVisible());
    // Switched on again, the rail's "退出群聊" still asks.
    rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"))->set_close_to_tray->setChecked(true);
    rig.window->leave();
    QCOMPARE(rig.leave_questions, 2);
    QVERIFY(rig.window->isVisible());
}

QTEST_MAIN(TestAttention)
#include "tst_attention.moc"
