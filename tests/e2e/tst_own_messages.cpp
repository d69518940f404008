// Who said what: the member's window draws exactly the member's own
// messages as its own, after a reconnection, after a restart of the
// program and after a restart of the host (the headless host process,
// killed and started again on the same chat log while the member is away,
// with another member the first to join afterwards). A host that does not
// name its group is treated as before: only the current id is own.

#include "support/client_support.h"
#include "support/net_support.h"
#include "support/window_support.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QtTest>

#include <cctype>

using namespace quorrin;
using namespace quorrin::test;

namespace {

constexpr int HOST_START_MS = 20000;

// The headless host serving `db`, ended with SIGKILL by the test, as a
// power cut or a task manager would end it.
class HostProcess {
public:
    ~HostProcess() { kill(); }
    // Starts it on `port` (0: any) and returns the port it listens on once
    // it says so; 0 when it does not.
    std::uint16_t start(std::uint16_t port, const QString& db)
    {
        const QString bin = qEnvironmentVariable("QUORRIN_BIN_DIR") + QStringLiteral("/quorrin-host");
        _process.setProgram(bin);
        _process.setArguments({QStringLiteral("--port"), QString::number(port), QStringLiteral("--db"), db});
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start();
        if (!_process.waitForStarted(HOST_START_MS))
            return 0;
        const QByteArray mark = "listening on 0.0.0.0:";
        QByteArray out;
        QDeadlineTimer deadline(HOST_START_MS);
        while (!out.contains('\n') && !deadline.hasExpired() && _process.state() == QProcess::Running) {
            _process.waitForReadyRead(100);
            out += _process.readAllStandardOutput();
        }
        const qsizetype at = out.indexOf(mark);
        if (at < 0)
            return 0;
        qsizetype end = at + mark.size();
        while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end])))
            ++end;
        return std::uint16_t(out.mid(at + mark.size(), end - at - mark.size()).toUInt());
    }
    void kill()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(HOST_START_MS);
        }
    }

private:
    QProcess _process;
};

// A raw member that joins once the host listens; its "joined" in `joined`.
std::unique_ptr<RawFrameConn> join_raw(std::uint16_t port, const char* nickname, Json* joined)
{
    QDeadlineTimer deadline(HOST_START_MS);
    while (!deadline.hasExpired()) {
        auto conn = std::make_unique<RawFrameConn>();
        if (conn->connect_to(port, 500)) {
            if (!conn->send_msg(Json {{"type", "join"}, {"nickname", nickname}, {"room", "default"}}))
                return nullptr;
            auto reply = conn->read_type("joined");
            if (!reply)
                return nullptr;
            *joined = *reply;
            return conn;
        }
        QTest::qWait(50);
    }
    return nullptr;
}

// The bubble that shows `text`, or nullptr.
ShownItem bubble_of(const ChatWindow& window, const QString& text)
{
    for (const ShownItem& w : shown_items(window))
        if (!is_notice(w) && item_text(w) == text)
            return w;
    return ShownItem{};
}

// Waits until every text is drawn, then until each is laid out as own
// exactly when `own` says so.
bool drawn_as(const ChatWindow& window, const QStringList& texts, const QList<bool>& own)
{
    for (const QString& text : texts)
        if (!QTest::qWaitFor([&] { return bubble_of(window, text).row() != nullptr; }, NET_WAIT_MS)) {
            qWarning("not drawn: %s", qPrintable(text));
            return false;
        }
    const auto all_right = [&] {
        for (qsizetype i = 0; i < texts.size(); ++i)
            if (laid_out_as_own(bubble_of(window, texts[i])) != own[i])
                return false;
        return true;
    };
    if (QTest::qWaitFor(all_right, NET_WAIT_MS))
        return true;
    for (qsizetype i = 0; i < texts.size(); ++i)
        qWarning("%s: drawn as %s", qPrintable(texts[i]),
                 laid_out_as_own(bubble_of(window, texts[i])) ? "own" : "another's");
    return false;
}

} // namespace

class TestOwnMessages : public QObject, private ScriptedWindowFixture {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void host_restarted_while_away_data();
    void host_restarted_while_away();
    void host_that_names_no_group_data();
    void host_that_names_no_group();
};

void TestOwnMessages::initTestCase()
{
    _start_case();
}

void TestOwnMessages::init()
{
    QVERIFY(_start_test());
}

void TestOwnMessages::host_restarted_while_away_data()
{
    QTest::addColumn<bool>("program_restarts");
    QTest::newRow("the same window reconnects") << false;
    QTest::newRow("the program restarts meanwhile") << true;
}

void TestOwnMessages::host_restarted_while_away()
{
    QFETCH(bool, program_restarts);
    const QString db = _dir->filePath(QStringLiteral("chatlog_host.db"));
    HostProcess host;
    const std::uint16_t port = host.start(0, db);
    QVERIFY(port != 0);

    // 小明 (the window) and then 小红 (raw) chat with the first run.
    auto rig = std::make_unique<WindowRig>();
    QVERIFY(rig->build(*_dir, QStringLiteral("小明"), port));
    rig->window->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig->window.get()));
    rig->client->start();
    QTRY_VERIFY_WITH_TIMEOUT(rig->window->my_cid().has_value(), HOST_START_MS);
    Json red_joined;
    auto red = join_raw(port, "小红", &red_joined);
    QVERIFY(red);
    rig->client->send_text(QStringLiteral("明一"));
    QVERIFY(drawn_as(*rig->window, {"明一"}, {true}));
    QVERIFY(red->send_msg(Json {{"type", "chat"}, {"text", "红一"}}));
    QVERIFY(drawn_as(*rig->window, {"明一", "红一"}, {true, false}));
    rig->client->send_text(QStringLiteral("明二"));
    QVERIFY(drawn_as(*rig->window, {"明二"}, {true}));
    const Json first_id = *rig->window->my_cid();

    // 小明 goes away; the host is killed and started again on its log.
    rig->client->stop();
    red.reset();
    host.kill();
    if (program_restarts)
        rig.reset();
    QCOMPARE(host.start(port, db), port);

    // 小刚 is the first to join the restarted host, and says something.
    Json green_joined;
    auto green = join_raw(port, "小刚", &green_joined);
    QVERIFY(green);
    QVERIFY(green->send_msg(Json {{"type", "chat"}, {"text", "刚一"}}));
    QVERIFY(green->read_type("message"));

    // 小明 comes back: the conversation, rebuilt from the history when the
    // program restarted, shows exactly its own messages as its own.
    if (program_restarts) {
        rig = std::make_unique<WindowRig>();
        QVERIFY(rig->build(*_dir, QStringLiteral("小明"), port));
        rig->window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig->window.get()));
    }
    rig->client->start();
    QTRY_VERIFY_WITH_TIMEOUT(rig->window->my_cid() && *rig->window->my_cid() != first_id, HOST_START_MS);
    QVERIFY(drawn_as(*rig->window, {"明一", "红一", "明二", "刚一"}, {true, false, true, false}));
    // The restarted host gave 小刚 an id that nobody had before.
    QVERIFY(green_joined.at("cid") != first_id);
    QVERIFY(green_joined.at("cid") != red_joined.at("cid"));

    // And what is said from now on.
    rig->client->send_text(QStringLiteral("明三"));
    QVERIFY(green->send_msg(Json {{"type", "chat"}, {"text", "刚二"}}));
    QVERIFY(drawn_as(*rig->window, {"明三", "刚二"}, {true, false}));
    rig.reset();
}

void TestOwnMessages::host_that_names_no_group_data()
{
    // The "group_id" of the first and of the second "joined" (empty: none),
    // and whether a row with the first connection's id is then own.
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("earlier_own");
    const QString g = QStringLiteral("00112233445566778899aabbccddeeff");
    QTest::newRow("a named group is remembered") << g << g << true;
    QTest::newRow("an earlier host counts from 1 again") << QString() << QString() << false;
    QTest::newRow("the host was replaced by an earlier version") << g << QString() << false;
    QTest::newRow("another group") << g << QStringLiteral("ffeeddccbbaa99887766554433221100") << false;
}

void TestOwnMessages::host_that_names_no_group()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, earlier_own);
    const auto joined = [](int cid, const QString& group, const Json& history) {
        Json msg = joined_msg(cid, history);
        if (!group.isEmpty())
            msg["group_id"] = group.toStdString();
        return msg;
    };
    {
        WindowRig rig;
        QVERIFY(_connect(rig));
        QVERIFY(_conn->send_msg(joined(1, first, Json::array())));
        QTRY_VERIFY(rig.window->my_cid().has_value());
    }
    _conn.reset();

    // The program starts again and joins; the host says id 1 wrote "早".
    WindowRig rig;
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), _listener->port()));
    rig.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    rig.client->start();
    _conn = _listener->accept_one();
    QVERIFY(_conn && _conn->read_type("join"));
    const Json history {history_row(1, 1, "小明", "早", 1000.0), history_row(2, 2, "小明", "晚", 1001.0),
                        history_row(3, 3, "小红", "别人", 1002.0)};
    QVERIFY(_conn->send_msg(joined(2, second, history)));
    QVERIFY(drawn_as(*rig.window, {"早", "晚", "别人"}, {earlier_own, true, false}));
}

QTEST_MAIN(TestOwnMessages)
#include "tst_own_messages.moc"
