// The group flow and what this run keeps for the next: the address of a
// joined group offered again after leaving it, and a nickname changed on
// the settings page used when the group is resumed.

#include "app/flow.h"
#include "config/files.h"
#include "network/client.h"
#include "support/e2e_support.h"
#include "support/net_support.h"
#include "support/ui_support.h"
#include "ui/chat_window.h"
#include "ui/settings_page.h"
#include "ui/start_dialog.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QtTest>

using namespace quorrin;
using quorrin::test::RawListener;

namespace {

QApplication& app()
{
    return *qobject_cast<QApplication*>(QCoreApplication::instance());
}

// The flow of the test run, as main owns the program's; each case ends
// with release_groups.
GroupFlow& flow()
{
    static GroupFlow* const instance = new GroupFlow(app());
    return *instance;
}

} // namespace

class TestFlowMembers : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        _home = std::make_unique<quorrin::test::TempDataHome>();
        QVERIFY(_listener.listen());
    }
    void init()
    {
        QDir(base_dir()).removeRecursively();
        QVERIFY(QDir().mkpath(base_dir()));
        // No modal leave question in a window the case did not script.
        flow().set_window_setup([](ChatWindow& window) {
            window.confirm_leave = [](QWidget*) { return false; };
            window.confirm_drop_pending = [](QWidget*, std::size_t) { return false; };
        });
    }
    void cleanup()
    {
        flow().set_ask_for_group({});
        flow().release_groups();
    }

    void dialog_after_leaving_offers_the_left_group();
    void changed_nickname_is_resumed();

private:
    std::unique_ptr<quorrin::test::TempDataHome> _home;
    RawListener _listener;
};

void TestFlowMembers::dialog_after_leaving_offers_the_left_group()
{
    QVERIFY(save_session(test::session_object("client", "小明", "127.0.0.1", _listener.port())));
    flow().set_ask_for_group({});   // the real start dialog
    flow().enter();
    QList<ChatWindow*> windows = flow().open_windows();
    QCOMPARE(windows.size(), 1);
    QPointer<ChatWindow> win = windows[0];
    win->confirm_leave = [](QWidget*) { return true; };

    QString shown;
    bool seen = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
        auto* dialog = qobject_cast<StartDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        for (QLineEdit* edit : dialog->findChildren<QLineEdit*>())
            if (edit->placeholderText() == QStringLiteral("例如：26.1.2.3"))
                shown = edit->text();
        seen = true;
        dialog->reject();
    });
    poll.start(20);
    QTimer::singleShot(10000, &app(), [] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            dialog->reject();   // never hang the suite
    });
    QVERIFY(win->close());
    poll.stop();
    QVERIFY(seen);
    QCOMPARE(shown, QStringLiteral("127.0.0.1"));
}

void TestFlowMembers::changed_nickname_is_resumed()
{
    QVERIFY(save_session(test::session_object("client", "小明", "127.0.0.1", _listener.port())));
    flow().enter();
    QList<ChatWindow*> windows = flow().open_windows();
    QCOMPARE(windows.size(), 1);
    QLineEdit* field = windows[0]->findChild<SettingsPage*>(QStringLiteral("settings-page"))->set_nickname;
    field->setText(QStringLiteral("大明"));
    emit field->editingFinished();
    QCOMPARE(load_session()["nickname"], Json("大明"));
    QCOMPARE(load_session()["port"], Json(int(_listener.port())));   // the rest stays
    QCOMPARE(windows[0]->windowTitle(), QStringLiteral("Quorrin · 大明@127.0.0.1:%1").arg(_listener.port()));
    flow().release_groups();

    // The next start rejoins under it.
    flow().enter();
    windows = flow().open_windows();
    QCOMPARE(windows.size(), 1);
    QCOMPARE(windows[0]->client()->nickname(), QStringLiteral("大明"));
}

QTEST_MAIN(TestFlowMembers)
#include "tst_flow_members.moc"
