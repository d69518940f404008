// The navigation rail and the side pages: collapsing, which page each item
// shows however it is pressed, and the settings page, which saves every
// change to the profile at once and applies it at once.

#include "config/constants.h"
#include "config/files.h"
#include "storage/db.h"
#include "support/net_support.h"
#include "support/window_support.h"
#include "ui/avatar.h"
#include "ui/avatar_picker.h"
#include "ui/nav_rail.h"
#include "ui/settings_page.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// A file that cannot be opened gives an empty array, just as an empty file does. A comparison of
// two results therefore means something only when the file is known to exist, so the caller first
// checks that its save succeeded.
QByteArray file_bytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Indexes of the checked rail items.
QList<int> checked_items(const NavRail& nav)
{
    // A list rather than a single index, so that a rail with no checked item, or with two at once,
    // shows up in the comparison.
    QList<int> out;
    for (size_t i = 0; i < nav.nav_items.size(); ++i)
        if (nav.nav_items[i].first->isChecked())
            out << static_cast<int>(i);
    return out;
}

// Searches all descendants of root, not just direct children, and returns the first label whose
// text begins with the prefix. The result is null when none does, so callers wrap it in QVERIFY
// before using it.
QLabel* label_with(const QWidget* root, const QString& prefix)
{
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->text().startsWith(prefix))
            return label;
    return nullptr;
}

// A check box or radio button reacts only to presses on its box and
// text, not anywhere on its (wide) row.
void tick(QWidget* box)
{
    // Without a position mouseClick presses the centre of the widget, which on a wide row can lie
    // beyond the text. Eight pixels from the left edge at half height lands on the box itself.
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(8, box->height() / 2));
}

} // namespace

// Each test builds its own WindowRig, so no window state carries over. What the tests do share is
// the profile path, which is why it is emptied both before and after each one.
class TestNav : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this once before everything else, while init and cleanup surround each test
    // function and, for a test with a data table, each row of it.
    void initTestCase();
    void init();
    void cleanup();

    void collapse_and_expand();
    void clicks_select_exactly_one_item();
    void keyboard_and_assistive_toggles_switch_pages();
    void building_writes_and_sends_nothing();
    void controls_show_the_profile_data();
    void controls_show_the_profile();
    void sound_and_scroll_are_saved_and_applied();
    void odd_settings_member_is_replaced();
    void avatar_change_is_saved_and_used_for_own_bubbles();
    void failed_save_changes_nothing_else();
    void failed_clear_changes_nothing();
    void version_and_web_site();

private:
    // The build must come first because it provides the window. Waiting for exposure matters to
    // tests that read visibility and widths or send mouse presses, since these are settled only
    // once the window is on screen.
    void _show(WindowRig& rig)
    {
        QVERIFY(rig.build(*_dir, QStringLiteral("小明"), free_tcp_port()));
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    }

    // Shows the settings page, laid out, so that clicks land on its controls.
    void _open_settings(WindowRig& rig)
    {
        // Goes through the rail as a user would. Rail items and stacked pages share their indexes,
        // so item 2 has to bring up page 2.
        QTest::mouseClick(rig.window->findChild<NavRail*>(QStringLiteral("nav"))->nav_items[2].first, Qt::LeftButton);
        QCOMPARE(rig.window->findChild<QStackedWidget*>(QStringLiteral("chat-stack"))->currentIndex(), 2);
        // Visibility may need a few turns of the event loop, so it is polled. The zero wait then
        // handles events already queued, and activating the layout places the controls at once; a
        // click computed from a stale geometry would miss its box.
        QTRY_VERIFY(rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"))->set_sound->isVisible());
        QTest::qWait(0);
        rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"))->layout()->activate();
    }

    // Created once in initTestCase and kept for the whole run, whereas _dir is replaced for each
    // test. Being declared first, it is also destroyed last.
    std::unique_ptr<TempDataHome> _home;
    std::unique_ptr<QTemporaryDir> _dir;
};

void TestNav::initTestCase()
{
    _home = std::make_unique<TempDataHome>();
}

void TestNav::init()
{
    // The path can hold either a folder, as left by failed_save_changes_nothing_else, or an
    // ordinary file. Each call deals with one of these and does nothing for the other, so together
    // they clear both.
    QDir(profile_path()).removeRecursively();
    QFile::remove(profile_path());
    _dir = std::make_unique<QTemporaryDir>();
}

void TestNav::cleanup()
{
    // Repeated here so that the last test leaves nothing behind either, whichever form the path
    // has taken.
    QDir(profile_path()).removeRecursively();
    QFile::remove(profile_path());
}

void TestNav::collapse_and_expand()
{
    WindowRig rig;
    _show(rig);
    NavRail* nav = rig.window->findChild<NavRail*>(QStringLiteral("nav"));
    QVERIFY(rig.window->nav_expanded);
    QCOMPARE(nav->width(), 200);
    QCOMPARE(nav->collapse_btn->text(), QStringLiteral("⟨"));

    QTest::mouseClick(nav->collapse_btn, Qt::LeftButton);
    QVERIFY(!rig.window->nav_expanded);
    // Polled, because the new width may take effect only after a later layout pass. The visibility
    // checks below rely on the rail having reached this state.
    QTRY_COMPARE(nav->width(), 60);
    QVERIFY(!nav->nav_title->isVisible());
    QCOMPARE(nav->collapse_btn->text(), QStringLiteral("⟩"));
    QCOMPARE(nav->exit_btn->text(), QStringLiteral("退出"));
    // In each pair the first member is the button and the second its text label. Collapsing hides
    // the text but must leave the button, and the icon label within it, in place.
    for (const auto& item : nav->nav_items) {
        QVERIFY(!item.second->isVisible());
        QVERIFY(item.first->isVisible());
        // The icon stays.
        QVERIFY(item.first->findChildren<QLabel*>().first()->isVisible());
    }
    // The stack takes the room the rail gave up.
    QTRY_COMPARE(rig.window->findChild<QStackedWidget*>(QStringLiteral("chat-stack"))->width(), rig.window->width() - 60);

    // The second press has to restore every value checked at the start, including the long text of
    // the exit button.
    QTest::mouseClick(nav->collapse_btn, Qt::LeftButton);
    QVERIFY(rig.window->nav_expanded);
    QTRY_COMPARE(nav->width(), 200);
    QVERIFY(nav->nav_title->isVisible());
    QCOMPARE(nav->collapse_btn->text(), QStringLiteral("⟨"));
    QCOMPARE(nav->exit_btn->text(), QStringLiteral("退出群聊"));
    for (const auto& item : nav->nav_items)
        QVERIFY(item.second->isVisible());
}

void TestNav::clicks_select_exactly_one_item()
{
    WindowRig rig;
    _show(rig);
    NavRail* nav = rig.window->findChild<NavRail*>(QStringLiteral("nav"));
    QStackedWidget* stack = rig.window->findChild<QStackedWidget*>(QStringLiteral("chat-stack"));
    QCOMPARE(stack->currentIndex(), 0);
    // The page and the checked item are compared separately throughout, because a switch could
    // update one and leave the other behind.
    QCOMPARE(checked_items(*nav), QList<int>{0});
    // The AI item is disabled, so page 1 exists in the stack but cannot be reached by a click.
    QVERIFY(!nav->nav_items[1].first->isEnabled());

    QTest::mouseClick(nav->nav_items[2].first, Qt::LeftButton);
    QCOMPARE(stack->currentIndex(), 2);
    QCOMPARE(checked_items(*nav), QList<int>{2});
    // The current item clicked again stays selected.
    QTest::mouseClick(nav->nav_items[2].first, Qt::LeftButton);
    QCOMPARE(stack->currentIndex(), 2);
    QCOMPARE(checked_items(*nav), QList<int>{2});
    // The disabled AI item changes nothing.
    QTest::mouseClick(nav->nav_items[1].first, Qt::LeftButton);
    QCOMPARE(stack->currentIndex(), 2);
    QCOMPARE(checked_items(*nav), QList<int>{2});
    QTest::mouseClick(nav->nav_items[3].first, Qt::LeftButton);
    QCOMPARE(stack->currentIndex(), 3);
    QCOMPARE(checked_items(*nav), QList<int>{3});
    QTest::mouseClick(nav->nav_items[0].first, Qt::LeftButton);
    QCOMPARE(stack->currentIndex(), 0);
    QCOMPARE(checked_items(*nav), QList<int>{0});
    // A press on a label inside the item reaches the item.
    QTest::mouseClick(nav->nav_items[2].second, Qt::LeftButton);
    // The page was 0 before this press, so reaching 2 proves that the label let the mouse event
    // through to the button around it.
    QCOMPARE(stack->currentIndex(), 2);
}

void TestNav::keyboard_and_assistive_toggles_switch_pages()
{
    WindowRig rig;
    _show(rig);
    NavRail* nav = rig.window->findChild<NavRail*>(QStringLiteral("nav"));
    QStackedWidget* stack = rig.window->findChild<QStackedWidget*>(QStringLiteral("chat-stack"));

    // Keyboard: the space bar on a focused item.
    QPushButton* about = nav->nav_items[3].first;
    about->setFocus();
    // A push button acts when the space bar is released. keyClick sends both the press and the
    // release, so the page has changed by the time it returns.
    QTest::keyClick(about, Qt::Key_Space);
    QCOMPARE(stack->currentIndex(), 3);
    QCOMPARE(checked_items(*nav), QList<int>{3});

    // Assistive technology flips the state without a click.
    nav->nav_items[2].first->setChecked(true);
    // setChecked emits toggled but not clicked. Page switching must therefore follow the checked
    // state; a handler tied to clicks alone would leave the stack on page 3 here.
    QCOMPARE(stack->currentIndex(), 2);
    QCOMPARE(checked_items(*nav), QList<int>{2});
    nav->nav_items[2].first->setChecked(false);   // the current item stays
    QCOMPARE(stack->currentIndex(), 2);
    QCOMPARE(checked_items(*nav), QList<int>{2});
    // Item 0 is unchecked at this point, so toggling it checks it and must select its page.
    nav->nav_items[0].first->toggle();
    QCOMPARE(stack->currentIndex(), 0);
    QCOMPARE(checked_items(*nav), QList<int>{0});
    // Unchecking an item that is not current changes nothing either.
    nav->nav_items[3].first->setChecked(false);
    QCOMPARE(stack->currentIndex(), 0);
    QCOMPARE(checked_items(*nav), QList<int>{0});
}

void TestNav::building_writes_and_sends_nothing()
{
    // Without a profile file: nothing is created.
    {
        // The inner scope destroys this window before the profile is written, so the two builds
        // cannot affect each other.
        WindowRig rig;
        QVERIFY(rig.build(*_dir, QStringLiteral("小明"), free_tcp_port()));
        QVERIFY(!QFile::exists(profile_path()));
        QCOMPARE(rig.client->avatar(), default_avatar());
        QVERIFY(rig.window->auto_scroll);
        QVERIFY(rig.client->sound_enabled);
    }
    // With one: its bytes stay as they are, although every control is
    // filled from it (the picker switches its mode on the way).
    const Json profile{{"nickname", "小明"},
                       {"avatar", {{"mode", "image"}, {"color", "#EF4444"}, {"image", ""}}},
                       {"settings", {{"sound", 0}, {"auto_scroll", ""}}}};
    // The values are deliberately untidy: 0 and an empty text instead of booleans, and image mode
    // without an image. Were the controls to save what they show while being filled, these would
    // be rewritten and the bytes would differ.
    QVERIFY(save_profile(profile));
    const QByteArray before = file_bytes(profile_path());
    WindowRig rig;
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), free_tcp_port()));
    // Lets queued work run first, so that a write put off until the event loop would be noticed
    // too.
    QCoreApplication::processEvents();
    QCOMPARE(file_bytes(profile_path()), before);
    // Image mode with an empty image gives the client the default avatar, while the file keeps its
    // own entry.
    QCOMPARE(rig.client->avatar(), default_avatar());
}

// Each row holds the JSON text of the settings member and the two states expected from it. A
// missing member counts as on. A present one is off when it is false, null, zero or an empty text,
// array or object, and on otherwise.
void TestNav::controls_show_the_profile_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<bool>("sound");
    QTest::addColumn<bool>("scroll");
    QTest::newRow("absent") << QByteArray() << true << true;
    // An array is not an object, so the false inside it is not read and both settings stay on.
    QTest::newRow("not an object") << QByteArray("[false]") << true << true;
    QTest::newRow("empty object") << QByteArray("{}") << true << true;
    QTest::newRow("both false") << QByteArray(R"({"sound": false, "auto_scroll": false})") << false << false;
    QTest::newRow("empty values") << QByteArray(R"({"sound": null, "auto_scroll": []})") << false << false;
    // Text is judged by whether it is empty, not by its meaning, so "no" switches scrolling on.
    QTest::newRow("zero and text") << QByteArray(R"({"sound": 0, "auto_scroll": "no"})") << false << true;
    QTest::newRow("number and object") << QByteArray(R"({"sound": 2, "auto_scroll": {}})") << true << false;
}

void TestNav::controls_show_the_profile()
{
    QFETCH(QByteArray, settings);
    QFETCH(bool, sound);
    QFETCH(bool, scroll);
    Json profile{{"nickname", "小明"}};
    // An empty row leaves the member out of the profile altogether. Any other row must be valid
    // JSON, because the parsed result is dereferenced straight away.
    if (!settings.isEmpty())
        profile["settings"] = *parse_json(settings.toStdString());
    QVERIFY(save_profile(profile));
    WindowRig rig;
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), free_tcp_port()));
    SettingsPage* page = rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"));
    // The control and the value in use are both checked. Sound lives in the client and scrolling
    // in the window, so a control could look right while its setting was not applied.
    QCOMPARE(page->set_sound->isChecked(), sound);
    QCOMPARE(page->set_scroll->isChecked(), scroll);
    QCOMPARE(rig.client->sound_enabled, sound);
    QCOMPARE(rig.window->auto_scroll, scroll);
}

void TestNav::sound_and_scroll_are_saved_and_applied()
{
    // With no settings member both options start on, so the first tick of each switches it off.
    // The extra member shows whether saving keeps entries the page knows nothing about.
    QVERIFY(save_profile(Json{{"nickname", "小明"}, {"extra", "kept"}}));
    WindowRig rig;
    _show(rig);
    _open_settings(rig);
    SettingsPage* page = rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"));

    tick(page->set_sound);
    QVERIFY(!rig.client->sound_enabled);
    Json saved = load_profile();
    QCOMPARE(saved["settings"]["sound"], Json(false));
    QCOMPARE(saved["extra"], Json("kept"));

    tick(page->set_scroll);
    QVERIFY(!rig.window->auto_scroll);
    saved = load_profile();
    QCOMPARE(saved["settings"]["auto_scroll"], Json(false));
    // Saving one setting must keep the other, so the sound choice made earlier is still there.
    QCOMPARE(saved["settings"]["sound"], Json(false));

    // Another writer changed the file meanwhile: read afresh, not overwritten.
    saved["nickname"] = "小明明";
    QVERIFY(save_profile(saved));
    tick(page->set_sound);
    QVERIFY(rig.client->sound_enabled);
    saved = load_profile();
    QCOMPARE(saved["settings"]["sound"], Json(true));
    QCOMPARE(saved["nickname"], Json("小明明"));
}

void TestNav::odd_settings_member_is_replaced()
{
    QVERIFY(save_profile(Json{{"nickname", "小明"}, {"settings", 5}}));
    WindowRig rig;
    _show(rig);
    _open_settings(rig);
    tick(rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"))->set_scroll);
    // The number 5 cannot hold members, so it gives way to a new object with just the changed
    // setting; sound is not filled in. The outer parentheses keep the commas within the braces
    // from splitting the macro's arguments.
    QCOMPARE(load_profile()["settings"], (Json{{"auto_scroll", false}}));
}

void TestNav::avatar_change_is_saved_and_used_for_own_bubbles()
{
    WindowRig rig;
    _show(rig);
    _open_settings(rig);
    AvatarPicker* picker = rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"))->set_avatar;
    QRadioButton* colour = nullptr;
    for (QRadioButton* button : picker->findChildren<QRadioButton*>())
        if (button->text() == QStringLiteral("纯色"))
            colour = button;
    QVERIFY(colour);
    tick(colour);
    // Choosing the mode is enough to save. The picker already has a colour, so no second press is
    // needed, and the image stays empty.
    const Json expected{{"mode", "color"}, {"color", "#1565C0"}, {"image", ""}};
    QCOMPARE(load_profile()["avatar"], expected);
    QCOMPARE(rig.client->avatar(), expected);

    // The member's next own bubble uses it.
    rig.window->on_joined(Json{{"type", "joined"}, {"cid", 4}});
    // The message carries the same cid, 4, as the joined event before it, which is what marks it
    // as the member's own.
    rig.window->on_message(ChatItem::from_json(Json{{"type", "message"}, {"cid", 4}, {"nickname", "小明"}, {"text", "新头像"}, {"ts", 5.0}}));
    // The expected picture is drawn for the same nickname at size 36, so the comparison covers the
    // whole avatar and not just its colour.
    QCOMPARE(avatar_image(shown_items(*rig.window).back()),
             avatar_pixmap(QStringLiteral("小明"), 36, Avatar::from_json(expected)).toImage());
}

void TestNav::failed_save_changes_nothing_else()
{
    WindowRig rig;
    _show(rig);
    _open_settings(rig);
    SettingsPage* page = rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"));
    // A folder where the profile file should be: every save fails.
    QVERIFY(QDir().mkpath(profile_path()));
    // Confirms that the folder really blocks saving; otherwise the checks below would prove
    // nothing. It is created after the page is open, so the window was built normally.
    QVERIFY(!save_profile(default_profile()));

    tick(page->set_sound);
    QVERIFY(!page->set_sound->isChecked());   // the control keeps the choice
    // A setting is applied only once it has been saved, so the client keeps its old value although
    // the box has changed.
    QVERIFY(rig.client->sound_enabled);
    tick(page->set_scroll);
    QVERIFY(rig.window->auto_scroll);
    QRadioButton* colour = nullptr;
    for (QRadioButton* button : page->set_avatar->findChildren<QRadioButton*>())
        if (button->text() == QStringLiteral("纯色"))
            colour = button;
    tick(colour);
    QCOMPARE(rig.client->avatar(), default_avatar());
}

void TestNav::failed_clear_changes_nothing()
{
    WindowRig rig;
    _show(rig);
    rig.window->on_system(ChatItem::from_json(Json{{"type", "system"}, {"text", "留着"}}));
    _open_settings(rig);
    SettingsPage* page = rig.window->findChild<SettingsPage*>(QStringLiteral("settings-page"));
    // Closing the database under the running window makes the clearing fail. The system line added
    // earlier gives the list something to lose.
    rig.client->db()->close();
    QTest::mouseClick(page->clear_btn, Qt::LeftButton);
    QCOMPARE(shown_texts(*rig.window), QStringList{QStringLiteral("留着")});
    QCOMPARE(page->clear_hint->text(), QStringLiteral("仅清除本机记录，不影响他人"));
}

void TestNav::version_and_web_site()
{
    WindowRig rig;
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), free_tcp_port()));
    QStackedWidget* stack = rig.window->findChild<QStackedWidget*>(QStringLiteral("chat-stack"));
    QCOMPARE(stack->count(), 4);
    // The disabled item's page still takes index 1, which keeps the later pages in step with their
    // rail items.
    QCOMPARE(stack->widget(1)->objectName(), QStringLiteral("ai-page"));
    // The version is written out here and in the next check, so both must change together with the
    // program's version.
    QVERIFY(label_with(stack->widget(2), QStringLiteral("Quorrin v1.5.4")));
    QVERIFY(label_with(stack->widget(3), QStringLiteral("当前版本 v1.5.4")));
    QLabel* site = label_with(stack->widget(3), QStringLiteral("官方网站："));
    QVERIFY(site);
    // With this property the label opens the link itself instead of just emitting linkActivated.
    QVERIFY(site->openExternalLinks());
    const QString url = QString::fromUtf8(WEBSITE_URL.data(), static_cast<qsizetype>(WEBSITE_URL.size()));
    // The address must appear twice, once as the link's target and once as the text the user
    // reads.
    QVERIFY(site->text().contains(QStringLiteral("href=\"%1\"").arg(url)));
    QVERIFY(site->text().contains(QStringLiteral(">%1</a>").arg(url)));
}

// Supplies main with an application object, which widgets need. The moc file is included below
// because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestNav)
#include "tst_nav.moc"
