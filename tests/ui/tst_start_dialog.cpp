/*
 * Drives the start dialog as a user would, finding its widgets by their visible texts, and then
 * checks the fields, the result, the focus and the profile file on disk. The free functions that
 * list the machine's addresses and choose one of them are tested on their own at the end. All
 * tests share one temporary data home, and the profile path in it is cleared before each case, so
 * no case depends on an earlier one. Tests that enter host mode replace address detection with a
 * fake that counts its calls. Since widgets are looked up by text, rewording the dialog means
 * changing the lookups here as well.
 */
#include "config/files.h"
#include "support/ui_support.h"
#include "ui/avatar_picker.h"
#include "ui/start_dialog.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

using namespace quorrin;

namespace {

// Returns the first line edit at any depth whose placeholder matches exactly, or null if there is
// none.
QLineEdit* field(StartDialog& dlg, const QString& placeholder)
{
    for (QLineEdit* edit : dlg.findChildren<QLineEdit*>()) {
        if (edit->placeholderText() == placeholder)
            return edit;
    }
    return nullptr;
}
QLineEdit* nickname_field(StartDialog& dlg) { return field(dlg, QStringLiteral("例如：小明")); }
QLineEdit* address_field(StartDialog& dlg) { return field(dlg, QStringLiteral("例如：26.1.2.3")); }

// The search also covers the buttons inside the avatar picker, so a text must be unique in the
// whole dialog to find the intended button.
QPushButton* button(StartDialog& dlg, const QString& text)
{
    for (QPushButton* b : dlg.findChildren<QPushButton*>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

// The text must match in full, so finding a label is itself a check of its wording.
QLabel* label(StartDialog& dlg, const QString& text)
{
    for (QLabel* l : dlg.findChildren<QLabel*>()) {
        if (l->text() == text)
            return l;
    }
    return nullptr;
}

// The label of the address field changes its wording with the mode, so it is looked up under the
// host wording first and then under the join wording.
QLabel* address_label(StartDialog& dlg)
{
    QLabel* host = label(dlg, QStringLiteral("你的蓝盾 IP（成员凭此加入）"));
    return host ? host : label(dlg, QStringLiteral("房主蓝盾 IP"));
}

// Comparing compact text instead of Json values also pins the order of the members, and a failed
// comparison prints something readable.
QString dump(const Json& value) { return QString::fromStdString(value.dump()); }

// The folder is created first because a fresh data home need not have it yet. A failed QVERIFY
// leaves only this helper, although the running test is still marked as failed. The file is
// closed, and so written out, when the function returns, before the dialog reads it.
void write_file(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

class TestStartDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void prefill_data();
    void prefill();
    void layout_and_texts();
    void size_stays_fixed();
    void modes();
    void typed_address_survives_host_mode();
    void refusals_data();
    void refusals();
    void host_fills_empty_address_on_start();
    void accepted_result_and_profile();
    void unsaved_profile_keeps_dialog_open();
    void escape_rejects();
    void host_preference_data();
    void host_preference();
    void local_ips_are_sorted_unique_ipv4();

private:
    // Before anything asks QStandardPaths: the base directory is fixed at
    // its first use and must not lie in the real home folder.
    quorrin::test::TempDataHome _home;
    // Number of calls to the fake detection in the current case; init() sets it back to zero.
    int _detections = 0;

    // Must be called before the dialog can need an address. The lambda keeps a pointer to the test
    // object, which outlives the dialogs local to each test. Being outside the private slots, this
    // is not run as a test.
    void _use_fake_detection(StartDialog& dlg)
    {
        dlg.detect_address = [this] {
            ++_detections;
            return QStringLiteral("26.3.4.5");
        };
    }
};

void TestStartDialog::initTestCase()
{
    QVERIFY(_home.is_valid());
    // Makes sure the profile path lies in the temporary home before anything writes or deletes
    // there. A failure here keeps Qt Test from running the test functions at all.
    QVERIFY(profile_path().startsWith(_home.path()));
}

void TestStartDialog::init()
{
    QFile::remove(profile_path());
    // unsaved_profile_keeps_dialog_open() leaves a folder at the profile path, which
    // QFile::remove() does not delete. Both calls are needed, as either a file or a folder may be
    // there.
    QDir(profile_path()).removeRecursively();
    _detections = 0;
}

void TestStartDialog::prefill_data()
{
    QTest::addColumn<QByteArray>("profile");   // empty: no file
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QString>("avatar");
    QTest::addColumn<QString>("checked");
    // The value the picker must report whenever the profile holds no usable avatar.
    const QString def = R"({"mode":"auto","color":"#1565C0","image":""})";
    QTest::newRow("小明 in red")
        << QByteArray(R"({"nickname": "小明", "avatar": {"mode": "color", "color": "#EF4444", "image": ""}})")
        << QStringLiteral("小明") << R"({"mode":"color","color":"#EF4444","image":""})" << "纯色";
    QTest::newRow("no profile") << QByteArray() << "" << def << QStringLiteral("自动（按昵称生成）");
    QTest::newRow("unreadable profile") << QByteArray("{{{") << "" << def
                                        << QStringLiteral("自动（按昵称生成）");
    // Members of the wrong type fall back one by one to an empty nickname and the default avatar;
    // neither may stop the dialog from opening.
    QTest::newRow("nickname not text, avatar not object")
        << QByteArray(R"({"nickname": 42, "avatar": "color"})") << "" << def
        << QStringLiteral("自动（按昵称生成）");
    // In the raw string the escapes reach the JSON parser unchanged, and the surrogate pair
    // becomes the single character U+1F600. The leading space is kept here: the nickname is
    // trimmed on acceptance, not when it is filled in.
    QTest::newRow("astral nickname kept")
        << QByteArray(R"({"nickname": " \ud83d\ude00 x"})") << QStringLiteral(" \U0001F600 x") << def
        << QStringLiteral("自动（按昵称生成）");
}

void TestStartDialog::prefill()
{
    QFETCH(QByteArray, profile);
    QFETCH(QString, nickname);
    QFETCH(QString, avatar);
    QFETCH(QString, checked);
    // The file has to exist before the dialog is constructed, since the fields are checked right
    // after construction.
    if (!profile.isEmpty())
        write_file(profile_path(), profile);
    StartDialog dlg;
    QCOMPARE(nickname_field(dlg)->text(), nickname);
    auto* picker = dlg.findChild<AvatarPicker*>();
    QVERIFY(picker);
    QCOMPARE(dump(picker->value()), avatar);
    // Going through all radio buttons proves both that the expected one is checked and that no
    // other is.
    for (QRadioButton* radio : picker->findChildren<QRadioButton*>())
        QCOMPARE(radio->isChecked(), radio->text() == checked);
    QCOMPARE(address_field(dlg)->text(), QString());
}

void TestStartDialog::layout_and_texts()
{
    StartDialog dlg;
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Quorrin"));
    QLabel* title = label(dlg, QStringLiteral("Quorrin"));
    QVERIFY(title);
    QCOMPARE(title->objectName(), QStringLiteral("app-title"));
    // The alignment may carry a vertical flag too, so only the horizontal bit is tested.
    QVERIFY(title->alignment() & Qt::AlignHCenter);
    QLabel* subtitle = label(dlg, QStringLiteral("duduzaz"));
    QVERIFY(subtitle);
    QCOMPARE(subtitle->objectName(), QStringLiteral("app-subtitle"));
    QVERIFY(subtitle->alignment() & Qt::AlignHCenter);
    for (const char* text : {"创建群聊", "加入群聊"})
        QCOMPARE(button(dlg, QString::fromUtf8(text))->objectName(), QStringLiteral("seg"));
    QCOMPARE(button(dlg, QStringLiteral("开始"))->objectName(), QStringLiteral("primary-btn"));
    QVERIFY(label(dlg, QStringLiteral("你的昵称")));
    QVERIFY(label(dlg, QStringLiteral("你的头像")));
    QVERIFY(nickname_field(dlg) && address_field(dlg));
    // Relies on the order of the picker's children: the first label found is the one that must
    // measure 56 × 56.
    QCOMPARE(dlg.findChild<AvatarPicker*>()->findChildren<QLabel*>().first()->size(), QSize(56, 56));

    QCOMPARE(dlg.layout()->contentsMargins(), QMargins(24, 20, 24, 20));
    QCOMPARE(dlg.layout()->spacing(), 14);
    // No cancel button: "开始" and the two segments are all there is.
    QCOMPARE(dlg.findChildren<QPushButton*>().size() - dlg.findChild<AvatarPicker*>()->findChildren<QPushButton*>().size(), 3);
}

void TestStartDialog::size_stays_fixed()
{
    // The window must really be shown, because sizes are settled by the layout only then.
    StartDialog dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QCOMPARE(dlg.width(), 380);
    QVERIFY(dlg.height() >= 360);
    // Equal minimum and maximum sizes are what keeps the user from resizing the window.
    QCOMPARE(dlg.minimumSize(), dlg.maximumSize());
    const QSize size = dlg.size();
    auto* picker = dlg.findChild<AvatarPicker*>();
    // Each mode may show a different row in the picker, and the window has to keep its size
    // through all of them.
    for (const char* mode : {"color", "image", "auto"}) {
        picker->set_value(Json{{"mode", mode}});
        // Layout changes are posted as events; without handling them here the old geometry would
        // be measured.
        QCoreApplication::processEvents();
        QCOMPARE(dlg.size(), size);
        // Room for the shown row comes from the stretch, not from squeezing
        // the picker's radio buttons together.
        for (QRadioButton* radio : picker->findChildren<QRadioButton*>())
            QVERIFY2(radio->height() >= radio->sizeHint().height(), mode);
        QVERIFY(picker->height() >= picker->sizeHint().height());
    }
}

void TestStartDialog::modes()
{
    StartDialog dlg;
    _use_fake_detection(dlg);
    QPushButton* host = button(dlg, QStringLiteral("创建群聊"));
    QPushButton* client = button(dlg, QStringLiteral("加入群聊"));
    QLineEdit* address = address_field(dlg);

    // A new dialog starts in join mode, before any click.
    QCOMPARE(address_label(dlg)->text(), QStringLiteral("房主蓝盾 IP"));
    QCOMPARE(client->property("active").toBool(), true);
    QCOMPARE(host->property("active").toBool(), false);
    QCOMPARE(dump(dlg.get_result()["mode"]), QStringLiteral(R"("client")"));

    // The address is still empty, so switching to host mode detects one, exactly once.
    host->click();
    QCOMPARE(address->text(), QStringLiteral("26.3.4.5"));
    QCOMPARE(_detections, 1);
    QCOMPARE(address_label(dlg)->text(), QStringLiteral("你的蓝盾 IP（成员凭此加入）"));
    QCOMPARE(host->property("active").toBool(), true);
    QCOMPARE(client->property("active").toBool(), false);
    // isHidden() is used because the dialog is never shown here, and isVisible() would be false
    // for every child.
    QVERIFY(!address->isHidden() && !address_label(dlg)->isHidden());
    QCOMPARE(dump(dlg.get_result()["mode"]), QStringLiteral(R"("host")"));

    // Going back to join mode neither clears the detected address nor detects again.
    client->click();
    QCOMPARE(address->text(), QStringLiteral("26.3.4.5"));
    QCOMPARE(address_label(dlg)->text(), QStringLiteral("房主蓝盾 IP"));
    QVERIFY(!address->isHidden() && !address_label(dlg)->isHidden());

    // Host again with white space only: filled afresh.
    address->setText(QStringLiteral(" \u3000 "));
    // A space and the ideographic space U+3000 count as empty, so the second detection takes place
    // and the counter reaches 2.
    host->click();
    QCOMPARE(address->text(), QStringLiteral("26.3.4.5"));
    QCOMPARE(_detections, 2);
}

void TestStartDialog::typed_address_survives_host_mode()
{
    StartDialog dlg;
    _use_fake_detection(dlg);
    // The address is typed before the switch, so host mode finds the field filled and must not
    // even ask for a detected one.
    address_field(dlg)->setText(QStringLiteral("26.7.7.7"));
    button(dlg, QStringLiteral("创建群聊"))->click();
    QCOMPARE(address_field(dlg)->text(), QStringLiteral("26.7.7.7"));
    QCOMPARE(_detections, 0);
}

// Each row breaks one field only, and the last column tells which field must then receive the
// focus: true for the nickname, false for the address.
void TestStartDialog::refusals_data()
{
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("nickname_focused");
    QTest::newRow("empty nickname") << "" << "26.1.2.3" << true;
    QTest::newRow("spaces only") << "   " << "26.1.2.3" << true;
    QTest::newRow("ideographic space only") << QStringLiteral("\u3000\t") << "26.1.2.3" << true;
    QTest::newRow("client, empty address") << QStringLiteral("小明") << "" << false;
    QTest::newRow("client, blank address") << QStringLiteral("小明") << " \n " << false;
}

void TestStartDialog::refusals()
{
    QFETCH(QString, nickname);
    QFETCH(QString, address);
    QFETCH(bool, nickname_focused);
    StartDialog dlg;
    _use_fake_detection(dlg);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    nickname_field(dlg)->setText(nickname);
    address_field(dlg)->setText(address);
    // Focus elsewhere first, so that the move is the dialog's doing.
    button(dlg, QStringLiteral("创建群聊"))->setFocus();
    button(dlg, QStringLiteral("开始"))->click();
    // focusWidget() gives the child that last took the focus within the dialog, so the check holds
    // even if the window is not the active one.
    QCOMPARE(dlg.focusWidget(), nickname_focused ? nickname_field(dlg) : address_field(dlg));
    QVERIFY(dlg.isVisible());
    // Rejected is also the value before any decision, so it is the visibility check above that
    // shows the dialog was not closed.
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QVERIFY(!QFile::exists(profile_path()));
    // In join mode a blank address is refused, never replaced by the machine's own.
    QCOMPARE(_detections, 0);
}

void TestStartDialog::host_fills_empty_address_on_start()
{
    StartDialog dlg;
    _use_fake_detection(dlg);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    nickname_field(dlg)->setText(QStringLiteral("小明"));
    button(dlg, QStringLiteral("创建群聊"))->click();
    // The switch to host mode has already filled the field. Clearing it makes the start button do
    // the detection itself.
    address_field(dlg)->clear();
    button(dlg, QStringLiteral("开始"))->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QVERIFY(!dlg.isVisible());
    QCOMPARE(dump(dlg.get_result()["host"]), QStringLiteral(R"("26.3.4.5")"));
}

void TestStartDialog::accepted_result_and_profile()
{
    // "settings" and "extra" are not edited by the dialog; they are there to show that saving
    // keeps them.
    write_file(profile_path(), R"({"nickname": "old", "avatar": {"mode": "auto"},
        "settings": {"sound": false, "auto_scroll": true}, "extra": [1, 2]})");
    StartDialog dlg;
    _use_fake_detection(dlg);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    // The nickname has ASCII spaces in front and U+3000 behind; both must be gone from the result
    // and from the profile.
    nickname_field(dlg)->setText(QStringLiteral("  小明\u3000"));
    address_field(dlg)->setText(QStringLiteral(" 26.1.2.3 "));
    auto* picker = dlg.findChild<AvatarPicker*>();
    // No image is given, yet the result and the profile both carry an empty "image": the picker
    // completes the value.
    picker->set_value(Json{{"mode", "color"}, {"color", "#8B5CF6"}});
    button(dlg, QStringLiteral("开始"))->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));

    QCOMPARE(dump(dlg.get_result()),
             QStringLiteral(R"({"mode":"client","nickname":"小明","host":"26.1.2.3",)"
                            R"("avatar":{"mode":"color","color":"#8B5CF6","image":""}})"));
    // Read again from disk, so this checks what was saved and not what the dialog holds in memory.
    const Json profile = load_profile();
    QCOMPARE(dump(profile["nickname"]), QStringLiteral(R"("小明")"));
    QCOMPARE(dump(profile["avatar"]), QStringLiteral(R"({"mode":"color","color":"#8B5CF6","image":""})"));
    QCOMPARE(dump(profile["settings"]), QStringLiteral(R"({"sound":false,"auto_scroll":true})"));
    QCOMPARE(dump(profile["extra"]), QStringLiteral("[1,2]"));
}

void TestStartDialog::unsaved_profile_keeps_dialog_open()
{
    // A folder where the profile file should be: saving must fail.
    QVERIFY(QDir().mkpath(profile_path()));
    // With something inside it, the folder cannot be removed by a plain delete to make way for the
    // file.
    QVERIFY(QDir().mkpath(profile_path() + QStringLiteral("/blocker")));
    StartDialog dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    nickname_field(dlg)->setText(QStringLiteral("小明"));
    address_field(dlg)->setText(QStringLiteral("26.1.2.3"));
    button(dlg, QStringLiteral("开始"))->click();
    // Nickname and address are both valid, so only the failed save can be what keeps the dialog
    // open.
    QVERIFY(dlg.isVisible());
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
}

void TestStartDialog::escape_rejects()
{
    StartDialog dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    nickname_field(dlg)->setText(QStringLiteral("小明"));
    // The nickname is already typed, so this also shows that leaving with Escape saves nothing.
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QVERIFY(!dlg.isVisible());
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QVERIFY(!QFile::exists(profile_path()));
}

void TestStartDialog::host_preference_data()
{
    QTest::addColumn<QStringList>("ips");
    QTest::addColumn<QString>("chosen");
    QTest::newRow("virtual LAN wins") << QStringList{"10.0.0.5", "192.168.1.7", "26.3.4.5"} << "26.3.4.5";
    QTest::newRow("27 range") << QStringList{"10.0.0.5", "27.0.0.9"} << "27.0.0.9";
    QTest::newRow("text order, not prefix order") << QStringList{"10.0.0.5", "192.168.1.7"} << "10.0.0.5";
    QTest::newRow("text order within 26") << QStringList{"26.10.0.1", "26.9.0.1"} << "26.10.0.1";
    QTest::newRow("172.32 is not private") << QStringList{"169.254.3.3", "172.32.0.1"} << "169.254.3.3";
    QTest::newRow("100.64 is not 10.") << QStringList{"100.64.0.1"} << "100.64.0.1";
    QTest::newRow("172.31 is private") << QStringList{"127.0.1.1", "172.31.255.1"} << "172.31.255.1";
    QTest::newRow("172.15 is not") << QStringList{"127.0.1.1", "172.15.0.1"} << "127.0.1.1";
    QTest::newRow("260 is not 26.") << QStringList{"192.168.0.2", "260.1.1.1"} << "192.168.0.2";
    QTest::newRow("loopback other than 127.0.0.1 remains") << QStringList{"127.0.1.1"} << "127.0.1.1";
    QTest::newRow("none at all") << QStringList{} << "127.0.0.1";
}

void TestStartDialog::host_preference()
{
    QFETCH(QStringList, ips);
    QFETCH(QString, chosen);
    QCOMPARE(choose_host_ip(ips), chosen);
}

// The addresses differ from machine to machine, so only properties that hold everywhere are
// checked. On a machine without a network the list may be empty and the loop then checks nothing.
void TestStartDialog::local_ips_are_sorted_unique_ipv4()
{
    const QStringList ips = _local_ips();
    QStringList sorted = ips;
    sorted.sort();
    QCOMPARE(ips, sorted);
    // A set drops duplicates, so equal sizes mean that no address is listed twice.
    QCOMPARE(QSet<QString>(ips.begin(), ips.end()).size(), ips.size());
    QVERIFY(!ips.contains(QStringLiteral("127.0.0.1")));
    for (const QString& ip : ips) {
        QHostAddress address;
        QVERIFY(address.setAddress(ip));
        QCOMPARE(address.protocol(), QAbstractSocket::IPv4Protocol);
        QVERIFY2(!address.isLoopback(), qPrintable(ip));   // 127.0.1.1 is no address to share
    }
    const QString detected = detect_host_ip();
    QVERIFY(ips.contains(detected) || (ips.isEmpty() && detected == QLatin1String("127.0.0.1")));
}

QTEST_MAIN(TestStartDialog)
#include "tst_start_dialog.moc"
