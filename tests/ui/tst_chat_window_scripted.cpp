// The chat window fed by a scripted server: what a real server never
// sends (items without fields, pictures that do not decode, odd member
// ids), the order of "joined" and history, the history shown once, and
// the keys of the input box.

#include "config/files.h"
#include "storage/db.h"
#include "support/net_support.h"
#include "support/window_support.h"
#include "ui/avatar.h"
#include "ui/avatar_picker.h"
#include "ui/settings_page.h"

#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextEdit>
#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {

Json row(int cid, double ts, const char* nickname, const char* text, const Json& avatar = nullptr)
{
    Json r{{"id", 1}, {"room", "default"}, {"cid", cid}, {"nickname", nickname}, {"kind", "text"},
           {"text", text}, {"image", nullptr}, {"avatar", avatar}, {"ts", ts}};
    return r;
}

Json message(int cid, double ts, const char* nickname, const char* text)
{
    return Json{{"type", "message"}, {"cid", cid}, {"nickname", nickname}, {"kind", "text"},
                {"text", text}, {"ts", ts}, {"avatar", nullptr}};
}

Json joined(int cid, const Json& history)
{
    return Json{{"type", "joined"}, {"cid", cid}, {"nickname", "小明"}, {"history", history}};
}

Json blue()
{
    return Json{{"mode", "color"}, {"color", "#0EA5E9"}, {"image", ""}};
}

} // namespace

class TestChatWindowScripted : public QObject, private ScriptedWindowFixture {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void joined_sets_the_member_id_before_its_history();
    void history_after_reconnection_adds_only_new_rows();
    void message_in_history_and_broadcast_is_shown_once_data();
    void message_in_history_and_broadcast_is_shown_once();
    void items_with_missing_or_odd_fields();
    void history_pictures_keep_their_rows();
    void message_before_joined_is_another_members();
    void notices_never_alert();
    void avatar_change_reaches_the_server();
    void input_keys_data();
    void input_keys();
    void blank_input_sends_nothing();
};

void TestChatWindowScripted::initTestCase()
{
    _start_case();
}

void TestChatWindowScripted::init()
{
    QVERIFY(_start_test());
}

void TestChatWindowScripted::joined_sets_the_member_id_before_its_history()
{
    WindowRig rig;
    QVERIFY(_connect(rig, blue()));
    const Json history = Json::array({row(3, 100.5, "小红", "一", blue()), row(7, 101.5, "小明", "二"),
                                      row(4, 102.5, "小刚", "三")});
    QVERIFY(_conn->send_msg(joined(7, history)));
    QTRY_COMPARE(bubble_texts(*rig.window), (QStringList{"一", "二", "三"}));
    QCOMPARE(*rig.window->my_cid(), Json(7));
    const auto items = shown_items(*rig.window);
    QTRY_VERIFY(laid_out_as_own(items[1]));
    QVERIFY(!laid_out_as_own(items[0]));
    QVERIFY(!laid_out_as_own(items[2]));
    // The own row is drawn with the member's current avatar; the others
    // with what is stored with them.
    QCOMPARE(avatar_image(items[1]), avatar_pixmap(QStringLiteral("小明"), 36, Avatar::from_json(blue())).toImage());
    QCOMPARE(avatar_image(items[0]), avatar_pixmap(QStringLiteral("小红"), 36, Avatar::from_json(blue())).toImage());
    QCOMPARE(avatar_image(items[2]), avatar_pixmap(QStringLiteral("小刚"), 36).toImage());
    QCOMPARE(rig.tones, 0);   // histories never alert
}

void TestChatWindowScripted::history_after_reconnection_adds_only_new_rows()
{
    WindowRig rig;
    QVERIFY(_connect(rig));
    const Json first = Json::array({row(3, 100.5, "小红", "一"), row(7, 101.5, "小明", "二")});
    QVERIFY(_conn->send_msg(joined(7, first)));
    QTRY_COMPARE(bubble_texts(*rig.window), (QStringList{"一", "二"}));
    const ShownItem own_two = shown_items(*rig.window)[1];
    QTRY_VERIFY(laid_out_as_own(own_two));

    // The same rows again and one more, under a new member id.
    Json second = first;
    second.push_back(row(8, 103.25, "小刚", "三"));
    QVERIFY(_conn->send_msg(joined(9, second)));
    QTRY_COMPARE(rig.histories, 2);
    QCOMPARE(*rig.window->my_cid(), Json(9));
    QCOMPARE(bubble_texts(*rig.window), (QStringList{"一", "二", "三"}));
    QCOMPARE(shown_items(*rig.window)[1], own_two);   // not redrawn
    // The member's log was rewritten from the history all the same.
    QTRY_COMPARE(rig.client->db()->recent(std::string(DEFAULT_ROOM))->size(), size_t(3));

    // A row that differs only in its time stamp is another message.
    Json third = second;
    third.push_back(row(8, 103.5, "小刚", "三"));
    QVERIFY(_conn->send_msg(joined(9, third)));
    QTRY_COMPARE(rig.histories, 3);
    QCOMPARE(bubble_texts(*rig.window), (QStringList{"一", "二", "三", "三"}));
}

void TestChatWindowScripted::message_in_history_and_broadcast_is_shown_once_data()
{
    QTest::addColumn<bool>("broadcast_first");
    QTest::newRow("broadcast, then history") << true;
    QTest::newRow("history, then broadcast") << false;
}

void TestChatWindowScripted::message_in_history_and_broadcast_is_shown_once()
{
    QFETCH(bool, broadcast_first);
    WindowRig rig;
    QVERIFY(_connect(rig));
    const Json live = message(3, 200.125, "小红", "同时到");
    const Json history = Json::array({row(3, 199.0, "小红", "早"), row(3, 200.125, "小红", "同时到")});
    if (broadcast_first)
        QVERIFY(_conn->send_msg(live));
    QVERIFY(_conn->send_msg(joined(5, history)));
    if (!broadcast_first)
        QVERIFY(_conn->send_msg(live));
    QVERIFY(_conn->send_msg(message(3, 201.0, "小红", "之后")));
    QTRY_VERIFY(bubble_texts(*rig.window).contains(QStringLiteral("之后")));
    QStringList texts = bubble_texts(*rig.window);
    QCOMPARE(texts.count(QStringLiteral("同时到")), 1);
    QCOMPARE(texts.count(QStringLiteral("早")), 1);
    // Alerts: the new message, and the broadcast only when it came first.
    QCOMPARE(rig.tones, broadcast_first ? 2 : 1);
}

void TestChatWindowScripted::items_with_missing_or_odd_fields()
{
    WindowRig rig;
    QVERIFY(_connect(rig));
    const QString picture = png_b64(solid_image(60, 60, Qt::red));
    Json history = Json::array();
    history.push_back(Json{{"kind", "text"}, {"text", "无名无时"}});                      // no nickname, ts, cid
    history.push_back(Json{{"kind", "image"}, {"image", "%%% not base64"}, {"nickname", "甲"}, {"cid", 3}, {"ts", 10.0}});
    history.push_back(Json{{"kind", "image"}, {"image", QByteArray("text").toBase64().toStdString()}, {"cid", 3}, {"ts", 11.0}});
    history.push_back(Json{{"kind", "image"}, {"image", picture.toStdString()}, {"cid", 3}, {"ts", 12.0}});
    history.push_back(Json{{"kind", "text"}, {"text", 42}, {"nickname", 7}, {"avatar", "not an avatar"},
                           {"cid", "3"}, {"ts", "noon"}});
    history.push_back(Json{{"kind", "system"}, {"text", "一条通知"}});
    history.push_back(Json{{"type", "system"}});                                            // notice without text
    history.push_back(Json{{"text", "<b>粗体</b> & 😀"}, {"nickname", "<i>乙</i>"}, {"cid", 4}, {"ts", 13.0}});
    history.push_back(Json("not an object"));
    QVERIFY(_conn->send_msg(joined(9, history)));
    // The client refuses a history with a non-object item; nothing of it is
    // drawn and it reconnects. Send a clean one on the next connection.
    QTRY_VERIFY(rig.statuses.contains(QStringLiteral("disconnected")));
    QCOMPARE(shown_count(*rig.window), 1);   // the connection hint only
    history.erase(history.size() - 1);
    _conn = _listener->accept_one(10000);
    QVERIFY(_conn);
    QVERIFY(_conn->read_type("join"));
    QVERIFY(_conn->send_msg(joined(9, history)));
    QTRY_COMPARE(shown_count(*rig.window), 9);

    const auto items = shown_items(*rig.window);
    QCOMPARE(item_text(items[1]), QStringLiteral("无名无时"));
    QCOMPARE(meta_text(items[1]), QStringLiteral("  "));
    QCOMPARE(avatar_image(items[1]), avatar_pixmap(QString(), 36).toImage());
    QCOMPARE(item_text(items[2]), QString());   // picture that is not base64
    QCOMPARE(item_text(items[3]), QString());   // base64 that is not a picture
    QCOMPARE(item_text(items[4]), QStringLiteral("[image]"));
    // A picture smaller than the bubble's box keeps its own size.
    QCOMPARE(shown_picture(items[4]).size(), QSize(60, 60));
    QCOMPARE(item_geometry(items[4]).bubble.size(), QSize(60, 60));
    QCOMPARE(item_text(items[5]), QString());   // a number is no text
    QCOMPARE(meta_text(items[5]), QStringLiteral("  "));
    QVERIFY(is_notice(items[6]));
    QCOMPARE(item_text(items[6]), QStringLiteral("一条通知"));
    QVERIFY(is_notice(items[7]));
    QCOMPARE(item_text(items[7]), QString());
    QCOMPARE(item_text(items[8]), QStringLiteral("<b>粗体</b> & 😀"));
    QVERIFY(meta_text(items[8]).startsWith(QStringLiteral("<i>乙</i>  ")));
    // Markup is read out, and drawn, as typed.
    QVERIFY(message_model_of(*rig.window)->index(items[8].index())
                .data(Qt::AccessibleTextRole)
                .toString()
                .startsWith(QStringLiteral("<i>乙</i> ")));
    // A member id given as text is not the member's own number 9, nor is a
    // row without one.
    QTRY_VERIFY(!laid_out_as_own(items[5]));
    QVERIFY(!laid_out_as_own(items[1]));
    QCOMPARE(rig.tones, 0);
}

void TestChatWindowScripted::history_pictures_keep_their_rows()
{
    // Many pictures are decoded together; each must land in its own row.
    WindowRig rig;
    QVERIFY(_connect(rig));
    const QList<QColor> colours{Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::cyan, Qt::magenta, Qt::gray, Qt::black};
    Json history = Json::array();
    for (int i = 0; i < colours.size(); ++i) {
        const QString b64 = png_b64(solid_image(100 + 50 * i, 100, colours[i]));
        history.push_back(Json{{"cid", 2}, {"nickname", "小红"}, {"kind", "image"}, {"image", b64.toStdString()},
                               {"ts", 300.0 + i}});
        if (i == 3)
            history.push_back(row(2, 350.0, "小红", "中间的字"));
    }
    QVERIFY(_conn->send_msg(joined(1, history)));
    QTRY_COMPARE(shown_count(*rig.window), int(colours.size()) + 1);
    const auto items = shown_items(*rig.window);
    for (int i = 0, k = 0; i < colours.size(); ++i, ++k) {
        if (i == 4) {
            QCOMPARE(item_text(items[size_t(k)]), QStringLiteral("中间的字"));
            ++k;
        }
        QVERIFY(has_picture(items[size_t(k)]));
        const QImage shown = shown_picture(items[size_t(k)]);
        // Up to 180 wide a picture keeps its size; wider ones are fitted.
        const int width = 100 + 50 * i;
        QCOMPARE(shown.size(), width <= 180 ? QSize(width, 100) : QSize(180, 180 * 100 / width));
        QCOMPARE(shown.pixelColor(shown.width() / 2, shown.height() / 2), colours[i]);
    }
    // The pass ends at the bottom of the area, once it is laid out.
    QScrollBar* bar = message_view_of(*rig.window)->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);
    QTRY_COMPARE(bar->value(), bar->maximum());
}

void TestChatWindowScripted::message_before_joined_is_another_members()
{
    WindowRig rig;
    QVERIFY(_connect(rig));
    QVERIFY(_conn->send_msg(message(1, 50.0, "小红", "抢先")));
    QVERIFY(_conn->send_msg(Json{{"type", "message"}, {"text", "无号"}}));
    QTRY_COMPARE(bubble_texts(*rig.window), (QStringList{"抢先", "无号"}));
    QCOMPARE(rig.tones, 2);
    QTRY_VERIFY(!laid_out_as_own(shown_items(*rig.window)[0]));
    QVERIFY(!laid_out_as_own(shown_items(*rig.window)[1]));
    // After "joined" with that id, the same member id is the member's own.
    QVERIFY(_conn->send_msg(joined(1, Json::array())));
    QVERIFY(_conn->send_msg(message(1, 51.0, "小明", "我的")));
    QTRY_COMPARE(bubble_texts(*rig.window).size(), 3);
    QCOMPARE(rig.tones, 2);
    QTRY_VERIFY(laid_out_as_own(shown_items(*rig.window)[2]));
}

void TestChatWindowScripted::notices_never_alert()
{
    WindowRig rig;
    QVERIFY(_connect(rig));
    QVERIFY(_conn->send_msg(Json{{"type", "system"}, {"text", "小红 加入了群聊"}, {"ts", 1.0}}));
    QVERIFY(_conn->send_msg(Json{{"type", "system"}, {"text", "小红 离开了群聊"}, {"ts", 1.0}}));
    QTRY_COMPARE(shown_texts(*rig.window), (QStringList{"小红 加入了群聊", "小红 离开了群聊"}));
    QCOMPARE(rig.tones, 0);
    // An "avatar" message changes nothing on screen.
    QVERIFY(_conn->send_msg(Json{{"type", "avatar"}, {"cid", 3}, {"avatar", Json::object()}}));
    QVERIFY(_conn->send_msg(Json{{"type", "system"}, {"text", "之后"}}));
    QTRY_COMPARE(shown_count(*rig.window), 3);
}

void TestChatWindowScripted::avatar_change_reaches_the_server()
{
    WindowRig rig;
    QVERIFY(_connect(rig));
    QVERIFY(_conn->send_msg(joined(1, Json::array())));
    QTRY_VERIFY(rig.window->my_cid().has_value());
    rig.window->select_page(2);
    AvatarPicker* picker = rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"))->set_avatar;
    auto radio = [picker](const QString& text) {
        for (QRadioButton* button : picker->findChildren<QRadioButton*>())
            if (button->text() == text)
                return button;
        return static_cast<QRadioButton*>(nullptr);
    };
    // Connected: one "avatar" message at once.
    radio(QStringLiteral("纯色"))->click();
    const Json colour{{"mode", "color"}, {"color", "#1565C0"}, {"image", ""}};
    const auto sent = _conn->read_type("avatar");
    QVERIFY(sent);
    QCOMPARE((*sent)["avatar"], colour);
    QVERIFY(_conn->silent_for(200));

    // Disconnected: nothing goes out; the next join carries it.
    _conn->close();
    QTRY_VERIFY(rig.statuses.contains(QStringLiteral("disconnected")));
    radio(QStringLiteral("自动（按昵称生成）"))->click();
    QCOMPARE(load_profile()["avatar"], default_avatar());
    _conn = _listener->accept_one(10000);
    QVERIFY(_conn);
    const auto join = _conn->read_json();
    QVERIFY(join);
    QCOMPARE((*join)["type"], Json("join"));
    QCOMPARE((*join)["avatar"], default_avatar());
}

void TestChatWindowScripted::input_keys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("sends");
    QTest::newRow("Enter") << int(Qt::Key_Return) << int(Qt::NoModifier) << true;
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << true;
    QTest::newRow("Shift+Enter") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << true;
    QTest::newRow("Alt+Enter") << int(Qt::Key_Return) << int(Qt::AltModifier) << true;
    QTest::newRow("Ctrl+Enter") << int(Qt::Key_Return) << int(Qt::ControlModifier) << false;
    QTest::newRow("Ctrl+Shift+Enter") << int(Qt::Key_Return) << int(Qt::ControlModifier | Qt::ShiftModifier) << false;
    QTest::newRow("Ctrl+keypad Enter") << int(Qt::Key_Enter) << int(Qt::ControlModifier | Qt::KeypadModifier) << false;
}

void TestChatWindowScripted::input_keys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, sends);
    WindowRig rig;
    QVERIFY(_connect(rig));
    QVERIFY(_conn->send_msg(joined(1, Json::array())));
    QTRY_VERIFY(rig.window->my_cid().has_value());
    QTextEdit* input = rig.page()->input;
    input->setFocus();
    input->setPlainText(QStringLiteral("甲乙"));
    QTextCursor cursor = input->textCursor();
    cursor.setPosition(1);
    input->setTextCursor(cursor);
    QTest::keyClick(input, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    if (sends) {
        QCOMPARE(input->toPlainText(), QString());
        const auto chat = _conn->read_type("chat");
        QVERIFY(chat);
        QCOMPARE((*chat)["text"], Json("甲乙"));
    } else {
        // A line break at the cursor, nothing sent.
        QCOMPARE(input->toPlainText(), QStringLiteral("甲\n乙"));
        QVERIFY(_conn->silent_for(200));
    }
    // What was sent shows as pending until the server relays it.
    QCOMPARE(rig.window->pending_bubbles(), std::size_t(sends ? 1 : 0));
    QCOMPARE(shown_count(*rig.window), sends ? 1 : 0);
}

void TestChatWindowScripted::blank_input_sends_nothing()
{
    WindowRig rig;
    QVERIFY(_connect(rig));
    QVERIFY(_conn->send_msg(joined(1, Json::array())));
    QTRY_VERIFY(rig.window->my_cid().has_value());
    QTextEdit* input = rig.page()->input;
    const QString blanks = QStringLiteral("\u00A0 \n\u2029\u001F\u3000");
    input->setPlainText(blanks);
    const QString held = input->toPlainText();   // the editor's own form of them
    QTest::keyClick(input, Qt::Key_Return);
    QCOMPARE(input->toPlainText(), held);
    QVERIFY(_conn->silent_for(200));
    // Blanks around a word go; the line break inside stays.
    input->setPlainText(QStringLiteral("\u3000 上\n下 \u00A0"));
    QTest::keyClick(input, Qt::Key_Return);
    const auto chat = _conn->read_type("chat");
    QVERIFY(chat);
    QCOMPARE((*chat)["text"], Json("上\n下"));
}

QTEST_MAIN(TestChatWindowScripted)
#include "tst_chat_window_scripted.moc"
