// The group flow inside one process: what open_chat derives, how a session
// file is read, resuming with the profile's avatar, leaving, and the
// failures the user must hear about. The start dialog is replaced by a
// scripted answer; members and servers are spoken to over loopback.

#include "app/flow.h"
#include "config/files.h"
#include "support/e2e_support.h"
#include "support/net_support.h"
#include "support/ui_support.h"
#include "ui/chat_window.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <deque>

using namespace quorrin;
using quorrin::test::RawFrameConn;
using quorrin::test::RawListener;

namespace {

// Text that does not parse gives a default-constructed Json instead of a failure, so the
// comparison in the calling case has to catch a mistyped data row.
Json parsed(const char* text)
{
    std::optional<Json> value = parse_json(text);
    return value ? *value : Json();
}

// Replaces the file's whole content and returns true only if it opened and took the full byte
// count. The QFile closes as it goes out of scope, so the bytes are flushed before the caller lets
// the flow read them. Parent folders are not created; init() makes base_dir() for this reason.
bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray session_json(const QString& mode, const QString& nickname, const QString& host, int port)
{
    return QByteArray::fromStdString(to_indented(test::session_object(mode, nickname, host, port), "\n"));
}

// Usable only once QTEST_MAIN has built the QApplication. It is first reached through flow() in
// initTestCase, which runs after that.
QApplication& app()
{
    return *qobject_cast<QApplication*>(QCoreApplication::instance());
}

// The flow of the test run, as main owns the program's; each case ends
// with release_groups.
GroupFlow& flow()
{
    // Built on the first call and deliberately left on the heap: a static object would be
    // destroyed after main returns, when the QApplication it was given is already gone.
    static GroupFlow* const instance = new GroupFlow(app());
    return *instance;
}

// A join result as the start dialog gives it.
Json dialog_result(const char* mode, const char* nickname, const char* host)
{
    // The result has no port. session_for() alone fills in 9527, as
    // session_written_after_the_dialog shows, while groups opened through the flow get the port
    // handed to set_new_group_port().
    Json result = Json::object();
    result["mode"] = mode;
    result["nickname"] = nickname;
    result["host"] = host;
    result["avatar"] = default_avatar();
    return result;
}

} // namespace

// The cases share one GroupFlow and one data folder. They stay independent only because init()
// rebuilds the folder and the scripted hooks beforehand and cleanup() releases the groups
// afterwards.
class TestFlow : public QObject {
    Q_OBJECT
private slots:
    // Qt Test finds these three slots by name: initTestCase runs once before everything, init and
    // cleanup run around each case and, for a data-driven case, around each row.
    void initTestCase();
    void init();
    void cleanup();

    // Qt Test pairs a slot with the slot of the same name plus "_data" and runs it once per row
    // added there, so renaming one means renaming both.
    void plan_values_data();
    void plan_values();
    void session_reading_data();
    void session_reading();
    void session_written_after_the_dialog();
    void profile_avatar_read_leniently_data();
    void profile_avatar_read_leniently();

    void resumed_group_joins_with_the_profile_avatar();
    void no_remembered_group_asks_and_writes_the_session();
    void resumed_host_session_serves_on_its_port();
    void leaving_asks_while_the_old_window_is_shown();
    void leaving_a_hosted_group_keeps_its_server();
    void creating_again_on_a_taken_port_joins_the_first_server();
    void unwritable_session_is_reported_at_the_dialog();
    void missing_data_folder_is_reported_at_the_dialog();
    void unopenable_chat_log_is_reported_at_the_dialog_data();
    void unopenable_chat_log_is_reported_at_the_dialog();
    void declining_the_dialog_quits();

private:
    void _install_scripted_dialog();

    std::unique_ptr<quorrin::test::TempDataHome> _home;
    // Groups chosen in the scripted dialog go here, never to a real group
    // that may be running on DEFAULT_PORT.
    RawListener _dialog_host;
    // Taken from the front, one per showing of the dialog. An empty queue means the user declines.
    std::deque<std::optional<Json>> _answers;   // scripted dialog answers
    // One entry per showing, in order. An empty entry is a dialog shown without an error, so the
    // size also tells how often the flow asked.
    QStringList _asked;                         // error lines the dialog was shown with
    int _leave_questions = 0;   // leave questions of windows the case did not script
};

// A failed check here makes Qt Test skip the cases altogether, so none of them runs against a
// wrong folder or without a listening _dialog_host.
void TestFlow::initTestCase()
{
    _home = std::make_unique<quorrin::test::TempDataHome>();
    QVERIFY(_home->is_valid());
    // init() deletes base_dir() recursively. This check makes sure that the folder lies inside the
    // temporary home before that first happens.
    QVERIFY(base_dir().startsWith(_home->path()));
    QVERIFY(_dialog_host.listen());
    // Scripted answers hold no port, so this setting is what leads the groups they choose to
    // _dialog_host.
    flow().set_new_group_port(_dialog_host.port());
    _install_scripted_dialog();
}

// Installs the dialog that records its error line and answers from _answers. It is a method of its
// own because a case may put in another dialog and must be able to bring this one back.
void TestFlow::_install_scripted_dialog()
{
    flow().set_ask_for_group([this](const QString& error_line) -> std::optional<Json> {
        _asked.append(error_line);
        // Declining once the answers run out also ends a flow that asks again after a failure:
        // with one queued answer that fails, the second showing is declined and enter() returns.
        if (_answers.empty())
            return std::nullopt;
        // Copied out before pop_front, which destroys the element that front() refers to.
        std::optional<Json> answer = _answers.front();
        _answers.pop_front();
        return answer;
    });
}

// Gives the next case an empty data folder, no queued answers, no recorded questions and refusing
// leave hooks.
void TestFlow::init()
{
    // Removing the tree also clears the obstacles that some cases plant, such as a folder named
    // like the session file or a plain file named "data". The folder is made again at once because
    // write_file cannot create it.
    QDir(base_dir()).removeRecursively();
    QVERIFY(QDir().mkpath(base_dir()));
    _answers.clear();
    _asked.clear();
    // A case that installed its own dialog may have stopped at a failed check before restoring
    // this one. Its lambda would then hold references to locals that no longer exist.
    _install_scripted_dialog();
    // Every window the flow opens asks these instead of a modal dialog; a
    // case that means to leave answers for its window itself.
    _leave_questions = 0;
    // The setup is stored in the flow and applied to windows opened later, including one opened
    // while another is closing. Returning false refuses the question, so the window stays open and
    // the count shows that it was asked.
    flow().set_window_setup([this](ChatWindow& window) {
        window.confirm_leave = [this](QWidget*) {
            ++_leave_questions;
            return false;
        };
        window.confirm_drop_pending = [this](QWidget*, std::size_t) {
            ++_leave_questions;
            return false;
        };
    });
}

// Runs after a failed case too. Without it, a window or server from one case would be counted by
// open_windows() or running_server_count() in the next, where many cases expect exactly one or
// none.
void TestFlow::cleanup()
{
    flow().release_groups();
}

// Rows for plan_group: four inputs, then the expected plan. Mode "host" connects over loopback and
// offers an address to share, other modes connect to the typed host and offer none.
void TestFlow::plan_values_data()
{
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("host_mode");
    QTest::addColumn<QString>("connect");
    QTest::addColumn<QString>("log_file");
    QTest::addColumn<QString>("share");   // empty: none
    QTest::addColumn<QString>("label");

    const QString xm = QString::fromUtf8("小明");
    QTest::newRow("create") << xm << "host" << "26.1.2.3" << 9527 << true << "127.0.0.1"
                            << "chatlog_host_self.db" << "26.1.2.3:9527"
                            << QString::fromUtf8("小明@127.0.0.1:9527");
    QTest::newRow("join") << xm << "client" << "26.1.2.3" << 9527 << false << "26.1.2.3"
                          << "chatlog_26_1_2_3.db" << "" << QString::fromUtf8("小明@26.1.2.3:9527");
    QTest::newRow("host with empty address") << xm << "host" << "" << 9527 << true << "127.0.0.1"
                                             << "chatlog_host_self.db" << "127.0.0.1:9527"
                                             << QString::fromUtf8("小明@127.0.0.1:9527");
    // A port other than 9527 must reach both the shared address and the label. The log name does
    // not depend on it.
    QTest::newRow("hand-edited port, host") << xm << "host" << "26.1.2.3" << 10001 << true
                                            << "127.0.0.1" << "chatlog_host_self.db"
                                            << "26.1.2.3:10001" << QString::fromUtf8("小明@127.0.0.1:10001");
    QTest::newRow("hand-edited port, join") << xm << "client" << "26.1.2.3" << 65535 << false
                                            << "26.1.2.3" << "chatlog_26_1_2_3.db" << ""
                                            << QString::fromUtf8("小明@26.1.2.3:65535");
    // Any mode but "host" joins; only "client" names the log after the host.
    QTest::newRow("other mode") << xm << "observer" << "26.1.2.3" << 9527 << false << "26.1.2.3"
                                << "chatlog_host_self.db" << "" << QString::fromUtf8("小明@26.1.2.3:9527");
    // A typed address that names this copy's own logs gets a log of its own.
    QTest::newRow("join the address host") << xm << "client" << "host" << 9527 << false << "host"
                                           << "chatlog_host.member.db" << "" << QString::fromUtf8("小明@host:9527");
    // The clash with the copy's own log names is detected without regard to case, while the file
    // name keeps the case as typed. On a file system that ignores case, chatlog_HOST_SELF.db and
    // chatlog_host_self.db would be one file.
    QTest::newRow("join the address HOST_SELF") << xm << "client" << "HOST_SELF" << 9527 << false << "HOST_SELF"
                                                << "chatlog_HOST_SELF.member.db" << ""
                                                << QString::fromUtf8("小明@HOST_SELF:9527");
    // 25 ideographs and one emoji make 26 characters but 27 QString units, as the emoji is a
    // surrogate pair. A label that shortened the name, or cut the pair in half, would fail this
    // row.
    const QString long_name = QString::fromUtf8("一二三四五六七八九十一二三四五六七八九十一二三四五😀");
    QTest::newRow("long nickname stays whole") << long_name << "client" << "127.0.0.1" << 9527 << false
                                               << "127.0.0.1" << "chatlog_127_0_0_1.db" << ""
                                               << long_name + QStringLiteral("@127.0.0.1:9527");
}

void TestFlow::plan_values()
{
    QFETCH(QString, nickname);
    QFETCH(QString, mode);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, host_mode);
    QFETCH(QString, connect);
    QFETCH(QString, log_file);
    QFETCH(QString, share);
    QFETCH(QString, label);

    const GroupPlan plan = plan_group(nickname, mode, host, port);
    QCOMPARE(plan.host_mode, host_mode);
    QCOMPARE(plan.connect_host, connect);
    QCOMPARE(plan.log_file, log_file);
    // An empty share column stands for "no address", so a plan holding an empty string would fail
    // here as well. The check also has to come before the address is dereferenced.
    QCOMPARE(plan.join_address.has_value(), !share.isEmpty());
    if (plan.join_address)
        QCOMPARE(*plan.join_address, share);
    QCOMPARE(plan.room_label, label);
    QCOMPARE(plan.port, port);
}

// The first rows are sessions that must be resumed, with the values they yield. The later ones
// must be refused; their mode, host and port columns are fillers that session_reading does not
// compare.
void TestFlow::session_reading_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("remembered");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    QTest::newRow("only in_group and nickname") << QByteArray(R"({"in_group": true, "nickname": "小明"})")
                                                << true << "client" << "127.0.0.1" << 9527;
    QTest::newRow("as written") << QByteArray(R"({"in_group": true, "mode": "host", "nickname": "小明", "host": "26.1.2.3", "port": 9527})")
                                << true << "host" << "26.1.2.3" << 9527;
    // in_group is judged by truthiness and not by type: 2 and "yes" count as being in a group,
    // while 0 and an empty object further down do not.
    QTest::newRow("in_group a number") << QByteArray(R"({"in_group": 2, "nickname": "a"})") << true << "client" << "127.0.0.1" << 9527;
    QTest::newRow("in_group a text") << QByteArray(R"({"in_group": "yes", "nickname": "a"})") << true << "client" << "127.0.0.1" << 9527;
    QTest::newRow("port 1") << QByteArray(R"({"in_group": true, "nickname": "a", "port": 1})") << true << "client" << "127.0.0.1" << 1;
    QTest::newRow("port 65535") << QByteArray(R"({"in_group": true, "nickname": "a", "port": 65535})") << true << "client" << "127.0.0.1" << 65535;
    // The default host replaces a missing key only. An empty host that is present stays empty,
    // which for mode "host" later means sharing the loopback address.
    QTest::newRow("empty host kept") << QByteArray(R"({"in_group": true, "nickname": "a", "host": ""})") << true << "client" << "" << 9527;

    QTest::newRow("empty object") << QByteArray("{}") << false << "" << "" << 0;
    QTest::newRow("array") << QByteArray("[]") << false << "" << "" << 0;
    QTest::newRow("cut short") << QByteArray(R"({"in_group": true, "nick)") << false << "" << "" << 0;
    QTest::newRow("in_group false") << QByteArray(R"({"in_group": false, "nickname": "a"})") << false << "" << "" << 0;
    QTest::newRow("in_group 0") << QByteArray(R"({"in_group": 0, "nickname": "a"})") << false << "" << "" << 0;
    QTest::newRow("in_group empty object") << QByteArray(R"({"in_group": {}, "nickname": "a"})") << false << "" << "" << 0;
    QTest::newRow("nickname empty") << QByteArray(R"({"in_group": true, "nickname": ""})") << false << "" << "" << 0;
    QTest::newRow("nickname a number") << QByteArray(R"({"in_group": true, "nickname": 7})") << false << "" << "" << 0;
    // A key that is present with the wrong type refuses the whole session, although leaving the
    // key out would have given the default. An explicit null, in the next row, counts as a wrong
    // type too.
    QTest::newRow("mode a number") << QByteArray(R"({"in_group": true, "nickname": "a", "mode": 1})") << false << "" << "" << 0;
    QTest::newRow("mode null") << QByteArray(R"({"in_group": true, "nickname": "a", "mode": null})") << false << "" << "" << 0;
    QTest::newRow("host an array") << QByteArray(R"({"in_group": true, "nickname": "a", "host": ["x"]})") << false << "" << "" << 0;
    QTest::newRow("port a text") << QByteArray(R"({"in_group": true, "nickname": "a", "port": "9527"})") << false << "" << "" << 0;
    // 0 and 65536 lie just outside the accepted range 1 to 65535, whose two ends are covered by
    // rows above.
    QTest::newRow("port 0") << QByteArray(R"({"in_group": true, "nickname": "a", "port": 0})") << false << "" << "" << 0;
    QTest::newRow("port 65536") << QByteArray(R"({"in_group": true, "nickname": "a", "port": 65536})") << false << "" << "" << 0;
    // The range must be checked before narrowing: cut to 16 bits, -9527 becomes 56009, which would
    // pass as a port.
    QTest::newRow("port negative") << QByteArray(R"({"in_group": true, "nickname": "a", "port": -9527})") << false << "" << "" << 0;
    // This is 2^64 - 1. Its low 16 bits are 65535, again a valid port if the value were narrowed
    // first, and it does not fit a signed 64-bit integer.
    QTest::newRow("port huge") << QByteArray(R"({"in_group": true, "nickname": "a", "port": 18446744073709551615})") << false << "" << "" << 0;
    // Conversion to an integer would drop the fraction and accept 9527, so the number's type has
    // to be checked and not just its value.
    QTest::newRow("port fractional") << QByteArray(R"({"in_group": true, "nickname": "a", "port": 9527.5})") << false << "" << "" << 0;
    // A boolean true converts to 1, which is a valid port, so it too has to be refused by type.
    QTest::newRow("port boolean") << QByteArray(R"({"in_group": true, "nickname": "a", "port": true})") << false << "" << "" << 0;
}

// Goes through the real file, so load_session() is covered along with remembered_group(): the row
// cut short in mid-key has to end as "no group" and not as an error.
void TestFlow::session_reading()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, remembered);
    QFETCH(QString, mode);
    QFETCH(QString, host);
    QFETCH(int, port);

    QVERIFY(write_file(session_path(), json));
    const std::optional<RememberedGroup> group = remembered_group(load_session());
    QCOMPARE(group.has_value(), remembered);
    if (group) {
        QCOMPARE(group->mode, mode);
        QCOMPARE(group->host, host);
        QCOMPARE(group->port, port);
    }
}

// Compares the serialized text, so key order counts as well as values. The session adds in_group
// and the port and leaves out the dialog's avatar; a resumed group takes that from the profile.
void TestFlow::session_written_after_the_dialog()
{
    const Json result = dialog_result("host", "小明", "26.1.2.3");
    QCOMPARE(QString::fromStdString(to_line(session_for(result))),
             QString::fromUtf8(R"({"in_group": true, "mode": "host", "nickname": "小明", "host": "26.1.2.3", "port": 9527})"));
}

// Missing avatar keys are filled in one by one, so a lone mode "color" is kept and gets the
// default colour #1565C0. An avatar that is absent or not an object is replaced as a whole, with
// mode "auto".
void TestFlow::profile_avatar_read_leniently_data()
{
    QTest::addColumn<QByteArray>("profile");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("colour") << QByteArray(R"({"avatar": {"mode": "color", "color": "#EF4444", "image": ""}})")
                            << QByteArray(R"({"mode": "color", "color": "#EF4444", "image": ""})");
    QTest::newRow("missing keys") << QByteArray(R"({"avatar": {"mode": "color"}})")
                                  << QByteArray(R"({"mode": "color", "color": "#1565C0", "image": ""})");
    QTest::newRow("not an object") << QByteArray(R"({"avatar": "red"})")
                                   << QByteArray(R"({"mode": "auto", "color": "#1565C0", "image": ""})");
    QTest::newRow("absent") << QByteArray(R"({"nickname": "a"})")
                            << QByteArray(R"({"mode": "auto", "color": "#1565C0", "image": ""})");
}

void TestFlow::profile_avatar_read_leniently()
{
    QFETCH(QByteArray, profile);
    QFETCH(QByteArray, expected);
    // Comparing serialized text pins the order of the keys too, since a Json comparison might not
    // notice a change there.
    QCOMPARE(QByteArray::fromStdString(to_line(profile_avatar(parsed(profile.constData())))), expected);
}

// A resumed member announces the avatar that the settings page shows, not
// the default one.
void TestFlow::resumed_group_joins_with_the_profile_avatar()
{
    RawListener host;
    QVERIFY(host.listen());
    QVERIFY(write_file(profile_path(),
                       R"({"nickname": "小明", "avatar": {"mode": "color", "color": "#EF4444", "image": ""}})"));
    // The session names the port of the local listener, so the resumed member connects to this
    // case and its join frame can be read below.
    QVERIFY(write_file(session_path(),
                       session_json(QStringLiteral("client"), QString::fromUtf8("小明"),
                                    QStringLiteral("127.0.0.1"), host.port())));
    flow().enter();

    // A group that can be resumed must open without the dialog being shown even once.
    QVERIFY(_asked.isEmpty());
    const QList<ChatWindow*> windows = flow().open_windows();
    QCOMPARE(windows.size(), 1);
    QVERIFY(windows[0]->isVisible());
    QCOMPARE(windows[0]->windowTitle(),
             QString::fromUtf8("Quorrin · 小明@127.0.0.1:%1").arg(host.port()));

    std::unique_ptr<RawFrameConn> member = host.accept_one();
    QVERIFY(member);
    const std::optional<Json> join = member->read_json();
    QVERIFY(join.has_value());
    QCOMPARE(QString::fromStdString(join->value("type", "")), QStringLiteral("join"));
    // The colour in the join frame has to be the profile's #EF4444; the default #1565C0 would mean
    // that the profile was not read on resuming.
    QCOMPARE(QString::fromStdString(to_line(join->at("avatar"))),
             QStringLiteral(R"({"mode": "color", "color": "#EF4444", "image": ""})"));
    // Resuming writes nothing.
    QCOMPARE(load_session().value("port", 0), int(host.port()));
}

void TestFlow::no_remembered_group_asks_and_writes_the_session()
{
    // Queued before enter() because the dialog is asked from inside that call.
    _answers.push_back(dialog_result("client", "小红", "127.0.0.1"));
    flow().enter();

    // Exactly one showing with an empty error line: having no session file is a normal start and
    // not a failure to report.
    QCOMPARE(_asked, QStringList{QString()});
    QFile file(session_path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Pins the file's exact text: key order, two-space indent and no newline at the end. The port
    // is the one from set_new_group_port, not 9527.
    QCOMPARE(QString::fromUtf8(file.readAll()),
             QString::fromUtf8("{\n  \"in_group\": true,\n  \"mode\": \"client\",\n  \"nickname\": \"小红\",\n"
                               "  \"host\": \"127.0.0.1\",\n  \"port\": %1\n}").arg(_dialog_host.port()));
    const QList<ChatWindow*> windows = flow().open_windows();
    QCOMPARE(windows.size(), 1);
    QCOMPARE(windows[0]->windowTitle(), QString::fromUtf8("Quorrin · 小红@127.0.0.1:%1").arg(_dialog_host.port()));
    QVERIFY(_dialog_host.accept_one());
}

// Resuming in mode "host" must start the server as well as the window, on the port stored in the
// session and not on the one set for new groups.
void TestFlow::resumed_host_session_serves_on_its_port()
{
    const std::uint16_t port = quorrin::test::free_tcp_port();
    QVERIFY(write_file(session_path(), session_json(QStringLiteral("host"), QString::fromUtf8("小明"),
                                                     QString(), port)));
    flow().enter();
    QCOMPARE(flow().running_server_count(), 1);
    const QList<ChatWindow*> windows = flow().open_windows();
    QCOMPARE(windows.size(), 1);
    QCOMPARE(windows[0]->windowTitle(), QString::fromUtf8("Quorrin · 小明@127.0.0.1:%1").arg(port));
    // An empty own address is shared as the loopback address, with the
    // session's port.
    const QString share = QString::fromUtf8("分享给成员：127.0.0.1:%1").arg(port);
    const QList<QLabel*> labels = windows[0]->findChildren<QLabel*>();
    // The share line is looked up by its text among all labels of the window, so the case does not
    // depend on where the layout puts it.
    QVERIFY(std::any_of(labels.begin(), labels.end(), [&](QLabel* l) { return l->text() == share; }));
    // This is the server's log. The host's own window keeps a separate one, chatlog_host_self.db.
    QVERIFY(QFile::exists(base_dir() + QStringLiteral("data/chatlog_host.db")));

    // A second member that joins over a raw connection shows that the server really answers on
    // this port and is not merely counted as running.
    RawFrameConn member;
    QVERIFY(member.connect_to(port));
    QVERIFY(member.send_json(R"({"type": "join", "nickname": "小红", "room": "default", "avatar": {}})"));
    QVERIFY(member.read_type("joined").has_value());
}

void TestFlow::leaving_asks_while_the_old_window_is_shown()
{
    RawListener first;
    QVERIFY(first.listen());
    QVERIFY(write_file(session_path(), session_json(QStringLiteral("client"), QStringLiteral("a"),
                                                     QStringLiteral("127.0.0.1"), first.port())));
    flow().enter();
    QList<ChatWindow*> windows = flow().open_windows();
    QCOMPARE(windows.size(), 1);
    // A QPointer turns null when the window is destroyed. That happens some time after close()
    // returns, so a plain pointer could not be checked for it below.
    QPointer<ChatWindow> old = windows[0];
    // Replaces the refusal that init() set up, for this window only; the window opened next keeps
    // the refusing hook.
    old->confirm_leave = [](QWidget*) { return true; };

    bool old_visible_while_asked = false;
    bool session_gone_while_asked = false;
    // Takes its notes at the moment the flow asks, in the middle of old->close(). That order
    // cannot be seen afterwards, when the old window is hidden and a new session file exists.
    flow().set_ask_for_group([&](const QString&) -> std::optional<Json> {
        old_visible_while_asked = old && old->isVisible();
        session_gone_while_asked = !QFile::exists(session_path());
        return dialog_result("client", "b", "127.0.0.1");
    });
    // One call runs the whole change of group: the leave question, removal of the session, the
    // dialog, and the opening of the new window.
    QVERIFY(old->close());
    // Put back before the checks, since a failing one returns from the case and the dialog above
    // refers to its locals.
    _install_scripted_dialog();

    QVERIFY(old_visible_while_asked);
    QVERIFY(session_gone_while_asked);
    QVERIFY(old->isHidden());
    windows = flow().open_windows();
    QCOMPARE(windows.size(), 1);
    QVERIFY(windows[0] != old.data());
    QVERIFY(windows[0]->isVisible());
    QCOMPARE(windows[0]->windowTitle(), QString::fromUtf8("Quorrin · b@127.0.0.1:%1").arg(_dialog_host.port()));
    QCOMPARE(QString::fromStdString(load_session().value("nickname", "")), QStringLiteral("b"));
    // The left group's window is released once its close has unwound.
    QTRY_VERIFY_WITH_TIMEOUT(old.isNull(), 5000);
    // The window opened inside that close is set up like every other: its
    // leave question is answered here, not by a modal dialog.
    QCOMPARE(_leave_questions, 0);
    // The refusing hook makes close() return false, and the count going from 0 to 1 shows that
    // this window's hook was the one asked.
    QVERIFY(!windows[0]->close());
    QCOMPARE(_leave_questions, 1);
    QVERIFY(windows[0]->isVisible());
}

// A raw member joins before the host leaves and then watches the group from outside, so the case
// sees what the other members would see.
void TestFlow::leaving_a_hosted_group_keeps_its_server()
{
    const std::uint16_t port = quorrin::test::free_tcp_port();
    QVERIFY(write_file(session_path(), session_json(QStringLiteral("host"), QStringLiteral("host"),
                                                     QStringLiteral("26.1.2.3"), port)));
    flow().enter();
    QList<ChatWindow*> windows = flow().open_windows();
    QCOMPARE(windows.size(), 1);
    RawFrameConn member;
    QVERIFY(member.connect_to(port));
    QVERIFY(member.send_json(R"({"type": "join", "nickname": "小红", "room": "default", "avatar": {}})"));
    QVERIFY(member.read_type("joined").has_value());

    windows[0]->confirm_leave = [](QWidget*) { return true; };
    QVERIFY(windows[0]->close());   // the dialog is declined: no group now
    // The only showing is the one after leaving, as enter() resumed the group. No answers are
    // queued, so it is declined, which leaves no window and no session file.
    QCOMPARE(_asked.size(), 1);
    QVERIFY(flow().open_windows().isEmpty());
    QVERIFY(!QFile::exists(session_path()));

    // The host's own member leaves; the group goes on for the others.
    // (The host's own member may have joined after us: its arrival comes first.)
    bool left_notice = false;
    // Looks at up to three system notices: room for the host's late arrival and its departure,
    // with one to spare. The limit keeps the loop finite if the departure is never announced.
    for (int i = 0; i < 3 && !left_notice; ++i) {
        std::optional<Json> notice = member.read_type("system");
        QVERIFY(notice.has_value());
        left_notice = QString::fromStdString(notice->value("text", "")) == QString::fromUtf8("host 离开了群聊");
    }
    QVERIFY(left_notice);
    // The server outlives the window that started it: one still runs although no window is open.
    QCOMPARE(flow().running_server_count(), 1);
    // The server sends a chat back to its sender too, so reading our own text again proves that it
    // still relays messages.
    QVERIFY(member.send_json(R"({"type": "chat", "text": "还在吗 🌏"})"));
    std::optional<Json> echoed = member.read_type("message");
    QVERIFY(echoed.has_value());
    QCOMPARE(QString::fromStdString(echoed->value("text", "")), QString::fromUtf8("还在吗 🌏"));
    // A connection made only now shows that the server still accepts newcomers and does not just
    // serve those who were already in.
    RawFrameConn late;
    QVERIFY(late.connect_to(port));
    QVERIFY(late.send_json(R"({"type": "join", "nickname": "迟到", "room": "default", "avatar": {}})"));
    QVERIFY(late.read_type("joined").has_value());
}

// Leaving a hosted group and creating one again in the same run: the
// second server cannot bind while the first still serves, so the new
// member joins the first group, whose members carry on.
void TestFlow::creating_again_on_a_taken_port_joins_the_first_server()
{
    const std::uint16_t port = quorrin::test::free_tcp_port();
    QVERIFY(write_file(session_path(), session_json(QStringLiteral("host"), QStringLiteral("first"),
                                                     QString(), port)));
    flow().enter();
    QCOMPARE(flow().running_server_count(), 1);
    RawFrameConn member;
    QVERIFY(member.connect_to(port));
    QVERIFY(member.send_json(R"({"type": "join", "nickname": "小红", "room": "default", "avatar": {}})"));
    QVERIFY(member.read_type("joined").has_value());

    // Has to be set before first->close(), because the dialog and the opening of the second group
    // both happen inside that call. The usual port is restored right after it.
    flow().set_new_group_port(port);
    _answers.push_back(dialog_result("host", "second", "26.1.2.3"));
    // value(0) gives a null pointer for an empty list, which the next check reports; indexing an
    // empty list would be invalid.
    ChatWindow* first = flow().open_windows().value(0);
    QVERIFY(first);
    first->confirm_leave = [](QWidget*) { return true; };
    QVERIFY(first->close());
    flow().set_new_group_port(_dialog_host.port());

    // Still one: the second server, which could not bind, is not counted, and the first has not
    // been stopped.
    QCOMPARE(flow().running_server_count(), 1);
    const QList<ChatWindow*> windows = flow().open_windows();
    QCOMPARE(windows.size(), 1);
    QCOMPARE(windows[0]->windowTitle(), QString::fromUtf8("Quorrin · second@127.0.0.1:%1").arg(port));
    QStringList notices;
    // Skips other notices, such as the first member's arrival or departure, until the second one's
    // arrival shows up. A read that yields nothing fails the check inside and so ends the loop.
    while (!notices.contains(QString::fromUtf8("second 加入了群聊"))) {
        std::optional<Json> notice = member.read_type("system");
        QVERIFY(notice.has_value());
        notices.append(QString::fromStdString(notice->value("text", "")));
    }
    QVERIFY(member.send_json(R"({"type": "chat", "text": "同一个群"})"));
    QVERIFY(member.read_type("message").has_value());
}

// The answer from the dialog is good, but its session cannot be saved. The flow must then ask
// again with the reason and not open a group that would be forgotten.
void TestFlow::unwritable_session_is_reported_at_the_dialog()
{
    // A folder where the session file belongs cannot be replaced by a file.
    QVERIFY(QDir().mkpath(session_path()));
    _answers.push_back(dialog_result("client", "a", "127.0.0.1"));
    flow().enter();

    // First showing: nothing to resume, so no error line. Second showing: the failed write, naming
    // the file. The single queued answer is used up by then, so the second is declined.
    QCOMPARE(_asked.size(), 2);
    QVERIFY(_asked[0].isEmpty());
    QVERIFY2(_asked[1].contains(QStringLiteral("session.json")), qPrintable(_asked[1]));
    // The dialog takes one error line, so a message with a line break in it would not fit.
    QVERIFY(!_asked[1].contains(QLatin1Char('\n')));
    QVERIFY(flow().open_windows().isEmpty());
}

void TestFlow::missing_data_folder_is_reported_at_the_dialog()
{
    // A file named "data" stands where the chat logs' folder belongs.
    QVERIFY(write_file(base_dir() + QStringLiteral("data"), "x"));
    // The session itself is valid, so the flow tries to resume it and the blocked folder is the
    // only thing that can fail.
    QVERIFY(write_file(session_path(), session_json(QStringLiteral("client"), QStringLiteral("a"),
                                                     QStringLiteral("127.0.0.1"), _dialog_host.port())));
    flow().enter();

    // Only one showing, and it already carries the error, because resuming is tried before the
    // dialog is asked.
    QCOMPARE(_asked.size(), 1);
    QVERIFY2(_asked[0].contains(QStringLiteral("data")), qPrintable(_asked[0]));
    QVERIFY(!_asked[0].contains(QLatin1Char('\n')));
    QVERIFY(flow().open_windows().isEmpty());
    // The group that cannot be opened is not resumed again next time.
    QVERIFY(!QFile::exists(session_path()));
}

// A joining member opens one log, named after the host's address. A hosting one opens two, its own
// and the server's, so mode "host" has a row for each.
void TestFlow::unopenable_chat_log_is_reported_at_the_dialog_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("blocked");   // chat log file that cannot be opened
    QTest::newRow("member's own log") << "client" << "chatlog_127_0_0_1.db";
    QTest::newRow("host's own log") << "host" << "chatlog_host_self.db";
    QTest::newRow("server's log") << "host" << "chatlog_host.db";
}

void TestFlow::unopenable_chat_log_is_reported_at_the_dialog()
{
    QFETCH(QString, mode);
    QFETCH(QString, blocked);
    // A folder where the database file belongs cannot be opened as one.
    QVERIFY(QDir().mkpath(base_dir() + QStringLiteral("data/") + blocked + QStringLiteral("/x")));
    const std::uint16_t port = _dialog_host.port();
    QVERIFY(write_file(session_path(), session_json(mode, QStringLiteral("a"), QStringLiteral("127.0.0.1"), port)));
    flow().enter();

    QCOMPARE(_asked.size(), 1);
    // The message has to name the file that failed. For a host this tells the two logs apart, as
    // chatlog_host_self.db does not contain chatlog_host.db.
    QVERIFY2(_asked[0].contains(blocked), qPrintable(_asked[0]));
    QVERIFY(!_asked[0].contains(QLatin1Char('\n')));
    QVERIFY(flow().open_windows().isEmpty());
    QVERIFY(!QFile::exists(session_path()));
    // A group that was never entered leaves no server running behind.
    QCOMPARE(flow().running_server_count(), 0);
}

// init() leaves no session and no answers, so enter() asks once, is declined, and has to end the
// program with exit code 0.
void TestFlow::declining_the_dialog_quits()
{
    // Started from a timer so that enter() runs inside exec(): a quit requested before the event
    // loop is running has no effect.
    QTimer::singleShot(0, &app(), [] { flow().enter(); });
    // Ends the loop after 10 seconds if the flow does not quit. Exit code 3 then fails the
    // comparison with 0, where the run would otherwise hang.
    QTimer::singleShot(10000, &app(), [] { QCoreApplication::exit(3); });
    QCOMPARE(QCoreApplication::exec(), 0);
    QCOMPARE(_asked.size(), 1);
}

// With Qt Widgets in use, this macro's main creates a QApplication, which the cast in app() relies
// on.
QTEST_MAIN(TestFlow)
#include "tst_flow.moc"
