// Remembered addresses: the start dialog offers the groups joined before,
// newest first, at most ten, kept in the profile; after leaving a joined
// group the dialog opens with its address.

#include "app/flow.h"
#include "config/files.h"
#include "config/recent_hosts.h"
#include "support/ui_support.h"
#include "ui/start_dialog.h"

#include <QCompleter>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using namespace quorrin;
using quorrin::test::TempDataHome;

namespace {

// Finds the field by its exact placeholder, searching the dialog's children at every depth.
// Callers use the result without a null test, so a changed placeholder in the dialog has to be
// changed here too.
QLineEdit* address_field(StartDialog& dlg)
{
    for (QLineEdit* edit : dlg.findChildren<QLineEdit*>())
        if (edit->placeholderText() == QStringLiteral("例如：26.1.2.3"))
            return edit;
    return nullptr;
}

QLineEdit* nickname_field(StartDialog& dlg)
{
    for (QLineEdit* edit : dlg.findChildren<QLineEdit*>())
        if (edit->placeholderText() == QStringLiteral("例如：小明"))
            return edit;
    return nullptr;
}

QPushButton* button(StartDialog& dlg, const QString& text)
{
    for (QPushButton* b : dlg.findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// Starting from Json::array() makes an empty list come out as an empty array, not as null.
Json hosts_json(const QStringList& hosts)
{
    Json list = Json::array();
    for (const QString& h : hosts)
        list.push_back(h.toStdString());
    return list;
}

// Starts the dialog in join mode with `address`; true when it accepted.
bool join_with(const QString& address)
{
    // Each call builds its own dialog, so a later join sees the profile as the earlier one saved
    // it. The dialog is neither shown nor executed: click() runs the handler at once and result()
    // can be read directly after it.
    StartDialog dlg;
    // A fixed answer keeps the test independent of the network interfaces of the machine it runs
    // on.
    dlg.detect_address = [] { return QStringLiteral("26.9.9.9"); };
    nickname_field(dlg)->setText(QStringLiteral("小明"));
    address_field(dlg)->setText(address);
    button(dlg, QStringLiteral("开始"))->click();
    return dlg.result() == QDialog::Accepted;
}

} // namespace

class TestRecentHosts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { _home = std::make_unique<TempDataHome>(); }
    // Qt Test calls this before each test function and each data row, so every case starts without
    // a profile file. Removing a file that is not there merely returns false.
    void init() { QFile::remove(profile_path()); }

    void reading_data();
    void reading();
    void remembering_data();
    void remembering();
    void dialog_offers_newest_first_and_remembers_joins();
    void host_mode_remembers_nothing();
    void profile_of_an_older_version_keeps_its_members();
    void left_group_address_data();
    void left_group_address();
    void dialog_opens_with_the_left_groups_address();

private:
    // Held by pointer so that the temporary home is made in initTestCase() and lives as long as
    // the test object.
    std::unique_ptr<TempDataHome> _home;
};

void TestRecentHosts::reading_data()
{
    QTest::addColumn<QByteArray>("profile");
    QTest::addColumn<QStringList>("hosts");
    QTest::newRow("absent") << QByteArray(R"({"nickname": "a"})") << QStringList();
    QTest::newRow("not an array") << QByteArray(R"({"recent_hosts": "26.1.2.3"})") << QStringList();
    QTest::newRow("in order") << QByteArray(R"({"recent_hosts": ["26.1.2.3", "10.0.0.5"]})")
                              << QStringList({"26.1.2.3", "10.0.0.5"});
    QTest::newRow("odd items skipped") << QByteArray(R"({"recent_hosts": [5, " 26.1.2.3 ", "", null, "26.1.2.3", "主机"]})")
                                       << QStringList({"26.1.2.3", "主机"});
    QByteArray twelve = R"({"recent_hosts": [)";
    for (int i = 0; i < 12; ++i)
        twelve += (i ? ", " : "") + QByteArray("\"10.0.0.") + QByteArray::number(i) + "\"";
    twelve += "]}";
    QStringList ten;
    for (int i = 0; i < 10; ++i)
        ten << QStringLiteral("10.0.0.%1").arg(i);
    QTest::newRow("at most ten") << twelve << ten;
}

void TestRecentHosts::reading()
{
    QFETCH(QByteArray, profile);
    QFETCH(QStringList, hosts);
    QCOMPARE(recent_hosts(parse_json(profile.toStdString()).value()), hosts);
}

void TestRecentHosts::remembering_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QStringList>("after");
    QTest::newRow("first") << QStringList() << "26.1.2.3" << QStringList({"26.1.2.3"});
    QTest::newRow("newest first") << QStringList({"a"}) << "b" << QStringList({"b", "a"});
    QTest::newRow("again moves to the front") << QStringList({"a", "b", "c"}) << "c" << QStringList({"c", "a", "b"});
    QTest::newRow("trimmed") << QStringList({"a"}) << "  b\t" << QStringList({"b", "a"});
    // A host of white space only is trimmed to nothing and must not be stored as an entry.
    QTest::newRow("empty changes nothing") << QStringList({"a"}) << "  " << QStringList({"a"});
    QStringList ten, next;
    for (int i = 0; i < 10; ++i)
        ten << QString::number(i);
    // `ten` holds "0" to "9" with "9" as the oldest; mid(0, 9) keeps "0" to "8", so "new" in front
    // makes ten again.
    next = QStringList({"new"}) + ten.mid(0, 9);
    QTest::newRow("the eleventh drops the oldest") << ten << "new" << next;
}

void TestRecentHosts::remembering()
{
    QFETCH(QStringList, before);
    QFETCH(QString, host);
    QFETCH(QStringList, after);
    Json profile = default_profile();
    // An empty `before` leaves the default profile as it is instead of storing an empty array in
    // it.
    if (!before.isEmpty())
        profile["recent_hosts"] = hosts_json(before);
    remember_host(profile, host);
    // Reading back through recent_hosts() also proves that both functions agree on where and how
    // the list is stored.
    QCOMPARE(recent_hosts(profile), after);
}

void TestRecentHosts::dialog_offers_newest_first_and_remembers_joins()
{
    {
        StartDialog dlg;
        QVERIFY(dlg.offered_addresses().isEmpty());
    }
    QVERIFY(join_with(QStringLiteral("26.1.2.3")));
    QVERIFY(join_with(QStringLiteral(" 26.4.5.6 ")));
    QVERIFY(join_with(QStringLiteral("26.1.2.3")));
    QCOMPARE(recent_hosts(load_profile()), QStringList({"26.1.2.3", "26.4.5.6"}));
    StartDialog dlg;
    QCOMPARE(dlg.offered_addresses(), QStringList({"26.1.2.3", "26.4.5.6"}));
    // The completer attached to the field must be the very object the dialog hands out; otherwise
    // the checks on it would say nothing about what the user is offered.
    QVERIFY(address_field(dlg)->completer() == dlg.address_completer());
    QVERIFY(address_field(dlg)->text().isEmpty());   // offered, not filled in
    // Typing narrows the offer.
    dlg.address_completer()->setCompletionPrefix(QStringLiteral("26.4"));
    QCOMPARE(dlg.address_completer()->currentCompletion(), QStringLiteral("26.4.5.6"));
}

void TestRecentHosts::host_mode_remembers_nothing()
{
    StartDialog dlg;
    dlg.detect_address = [] { return QStringLiteral("26.9.9.9"); };
    nickname_field(dlg)->setText(QStringLiteral("小明"));
    // Host mode fills the empty address with the detected 26.9.9.9. That is the user's own
    // address, not a group joined, so it must stay out of the list.
    button(dlg, QStringLiteral("创建群聊"))->click();
    button(dlg, QStringLiteral("开始"))->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QVERIFY(!load_profile().contains("recent_hosts"));
}

void TestRecentHosts::profile_of_an_older_version_keeps_its_members()
{
    // A profile without "recent_hosts" but with an unknown member "extra", which a join has to
    // carry over.
    Json old = Json::object();
    old["nickname"] = "小明";
    old["avatar"] = default_avatar();
    old["settings"] = Json {{"sound", false}, {"auto_scroll", true}};
    old["extra"] = Json::array({1, 2});
    QVERIFY(save_profile(old));
    QVERIFY(join_with(QStringLiteral("26.1.2.3")));
    const Json now = load_profile();
    QStringList keys;
    for (const auto& [k, v] : now.items())
        keys << QString::fromStdString(k);
    // The comparison includes the order: existing members keep their places and the new one is
    // appended last.
    QCOMPARE(keys, QStringList({"nickname", "avatar", "settings", "extra", "recent_hosts"}));
    QCOMPARE(now["settings"], old["settings"]);
    QCOMPARE(now["extra"], old["extra"]);
}

void TestRecentHosts::left_group_address_data()
{
    QTest::addColumn<QByteArray>("session");
    QTest::addColumn<QString>("address");
    // Only a session in client mode yields its address; the "hosted" row differs from this one in
    // the mode alone.
    QTest::newRow("joined") << QByteArray(R"({"in_group": true, "mode": "client", "nickname": "a", "host": "26.1.2.3", "port": 9527})")
                            << "26.1.2.3";
    QTest::newRow("hosted") << QByteArray(R"({"in_group": true, "mode": "host", "nickname": "a", "host": "26.1.2.3", "port": 9527})")
                            << "";
    QTest::newRow("no group") << QByteArray(R"({})") << "";
    QTest::newRow("host of another type") << QByteArray(R"({"in_group": true, "nickname": "a", "host": 5})") << "";
}

void TestRecentHosts::left_group_address()
{
    QFETCH(QByteArray, session);
    QFETCH(QString, address);
    // The qualification is needed: inside this class the plain name would find the test function
    // of the same name, not the function under test.
    QCOMPARE(quorrin::left_group_address(parse_json(session.toStdString()).value()), address);
}

void TestRecentHosts::dialog_opens_with_the_left_groups_address()
{
    StartDialog dlg;
    // Unlike the remembered addresses, which are only offered, this one is put into the field as
    // text.
    dlg.set_address(QStringLiteral("26.1.2.3"));
    QCOMPARE(address_field(dlg)->text(), QStringLiteral("26.1.2.3"));
}

QTEST_MAIN(TestRecentHosts)
#include "tst_recent_hosts.moc"
