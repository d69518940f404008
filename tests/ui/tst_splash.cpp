// The opening animation: its timing with and without a press, the single
// finished(), the transparent corners, and where it is placed.

#include "ui/splash.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

using quorrin::SplashScreen;

namespace {

QtMessageHandler previous_handler = nullptr;

// The offscreen platform has neither window opacity nor masks and says so
// at every step of a fade.
void quiet_handler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (text.startsWith(QLatin1String("This plugin does not support setting window")))
        return;
    previous_handler(type, context, text);
}

// Runs the splash and records when finished() came and what the receiver saw.
struct Run {
    SplashScreen splash;
    QElapsedTimer clock;
    QList<qint64> finished_at;
    QList<bool> visible_in_receiver;

    Run()
    {
        QObject::connect(&splash, &SplashScreen::finished, &splash, [this] {
            finished_at.append(clock.elapsed());
            visible_in_receiver.append(splash.isVisible());
        });
        splash.show();
    }
    void play()
    {
        clock.start();
        splash.play();
    }
    void press_at(int ms, QPoint pos = QPoint(SplashScreen::WIDTH / 2, SplashScreen::HEIGHT / 2))
    {
        QTimer::singleShot(ms, &splash, [this, pos] {
            QTest::mousePress(&splash, Qt::LeftButton, {}, pos);
            QTest::mouseRelease(&splash, Qt::LeftButton, {}, pos);
        });
    }
    // Lets the event loop run until `ms` after play; proves nothing more came.
    void run_until(qint64 ms)
    {
        while (clock.elapsed() < ms)
            QTest::qWait(20);
    }
};

} // namespace

class TestSplash : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { previous_handler = qInstallMessageHandler(quiet_handler); }
    void ends_once_after_the_whole_animation();
    void press_skips_to_the_fade_out_data();
    void press_skips_to_the_fade_out();
    void only_the_first_press_counts();
    void press_on_a_transparent_corner_does_not_skip();
    void second_play_changes_nothing();
    void modal_receiver_survives_the_bar_ending_inside_it();
    void centred_on_the_available_area_data();
    void centred_on_the_available_area();
};

void TestSplash::ends_once_after_the_whole_animation()
{
    Run run;
    QVERIFY(QTest::qWaitForWindowExposed(&run.splash));
    run.play();
    QCOMPARE(run.splash.phase(), SplashScreen::Phase::fadein);
    QTRY_COMPARE_WITH_TIMEOUT(run.finished_at.size(), 1, 8000);
    QVERIFY2(run.finished_at[0] >= 2800 && run.finished_at[0] < 6000,
             qPrintable(QString::number(run.finished_at[0])));
    QCOMPARE(run.visible_in_receiver[0], false);
    QCOMPARE(run.splash.progress_bar()->value(), 100);
    QTest::qWait(300);
    QCOMPARE(run.finished_at.size(), 1);
    QVERIFY(run.splash.isHidden());
}

void TestSplash::press_skips_to_the_fade_out_data()
{
    QTest::addColumn<int>("press_ms");
    QTest::addColumn<int>("earliest");
    QTest::addColumn<int>("latest");
    QTest::addColumn<bool>("bar_moves");
    // During the fade-in: the progress phase never comes.
    QTest::newRow("fade-in") << 100 << 550 << 1500 << false;
    // Early in the progress phase: ends 500 ms after the press; the bar
    // goes on filling behind the hidden card.
    QTest::newRow("progress") << 1000 << 1450 << 2400 << true;
    // In the last 500 ms of the bar: the fade restarts when the bar is full.
    QTest::newRow("bar nearly full") << 2300 << 2900 << 4200 << true;
}

void TestSplash::press_skips_to_the_fade_out()
{
    QFETCH(int, press_ms);
    QFETCH(int, earliest);
    QFETCH(int, latest);
    QFETCH(bool, bar_moves);

    Run run;
    QVERIFY(QTest::qWaitForWindowExposed(&run.splash));
    run.press_at(press_ms);
    run.play();
    QTRY_COMPARE_WITH_TIMEOUT(run.finished_at.size(), 1, 8000);
    QVERIFY2(run.finished_at[0] >= earliest && run.finished_at[0] <= latest,
             qPrintable(QString::number(run.finished_at[0])));
    QCOMPARE(run.visible_in_receiver[0], false);
    QCOMPARE(run.splash.phase(), SplashScreen::Phase::fadeout);

    // Past the moment the bar would be full: nothing shows again and
    // finished() is not repeated.
    run.run_until(3600);
    QCOMPARE(run.finished_at.size(), 1);
    QVERIFY(run.splash.isHidden());
    QCOMPARE(run.splash.progress_bar()->value(), bar_moves ? 100 : 0);
}

void TestSplash::only_the_first_press_counts()
{
    Run run;
    QVERIFY(QTest::qWaitForWindowExposed(&run.splash));
    run.press_at(1000);
    run.press_at(1300);   // would end at 1800 if it restarted the fade
    run.play();
    QTRY_COMPARE_WITH_TIMEOUT(run.finished_at.size(), 1, 8000);
    QVERIFY2(run.finished_at[0] < 1750, qPrintable(QString::number(run.finished_at[0])));
}

void TestSplash::press_on_a_transparent_corner_does_not_skip()
{
    Run run;
    QVERIFY(QTest::qWaitForWindowExposed(&run.splash));
    run.press_at(1000, QPoint(1, 1));
    run.press_at(1050, QPoint(SplashScreen::WIDTH - 2, SplashScreen::HEIGHT - 2));
    run.play();
    run.run_until(1800);
    QCOMPARE(run.splash.phase(), SplashScreen::Phase::progress);
    QVERIFY(run.finished_at.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(run.finished_at.size(), 1, 8000);
    QVERIFY2(run.finished_at[0] >= 2800, qPrintable(QString::number(run.finished_at[0])));
}

void TestSplash::second_play_changes_nothing()
{
    Run run;
    QVERIFY(QTest::qWaitForWindowExposed(&run.splash));
    QTimer::singleShot(300, &run.splash, [&run] { run.splash.play(); });
    QTimer::singleShot(1200, &run.splash, [&run] { run.splash.play(); });
    run.play();
    QTRY_COMPARE_WITH_TIMEOUT(run.finished_at.size(), 1, 8000);
    QVERIFY2(run.finished_at[0] >= 2800, qPrintable(QString::number(run.finished_at[0])));

    // After the end: no new run, no second finished().
    run.splash.play();
    QCOMPARE(run.splash.phase(), SplashScreen::Phase::fadeout);
    QTest::qWait(800);
    QCOMPARE(run.finished_at.size(), 1);
    QVERIFY(run.splash.isHidden());
}

// The receiver of finished() runs a modal loop (the start dialog). Inside
// it animations must keep running, and the bar's end replaces the fade-out
// that just ended, without a second finished() and without touching a
// released animation.
void TestSplash::modal_receiver_survives_the_bar_ending_inside_it()
{
    SplashScreen splash;
    int calls = 0;
    bool bar_full_inside = false;
    connect(&splash, &SplashScreen::finished, &splash, [&] {
        ++calls;
        QEventLoop loop;
        QTimer::singleShot(900, &loop, &QEventLoop::quit);
        loop.exec();
        bar_full_inside = splash.progress_bar()->value() == 100;
    });
    splash.show();
    QVERIFY(QTest::qWaitForWindowExposed(&splash));
    const QPoint centre(SplashScreen::WIDTH / 2, SplashScreen::HEIGHT / 2);
    QTimer::singleShot(1700, &splash, [&] { QTest::mousePress(&splash, Qt::LeftButton, {}, centre); });
    splash.play();
    QTRY_VERIFY_WITH_TIMEOUT(bar_full_inside, 8000);
    QTest::qWait(700);   // the replacing fade-out ends on the hidden window
    QCOMPARE(calls, 1);
    QVERIFY(splash.isHidden());
}

void TestSplash::centred_on_the_available_area_data()
{
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QPoint>("expected");
    QTest::newRow("1920x1040") << QRect(0, 0, 1920, 1040) << QPoint(740, 380);
    QTest::newRow("second screen") << QRect(1920, 0, 1280, 800) << QPoint(2340, 260);
    QTest::newRow("odd sizes round down") << QRect(0, 0, 1441, 901) << QPoint(500, 310);
    QTest::newRow("task bar on the left") << QRect(48, 0, 1872, 1080) << QPoint(764, 400);
    QTest::newRow("smaller than the card") << QRect(0, 0, 399, 279) << QPoint(-21, -1);
}

void TestSplash::centred_on_the_available_area()
{
    QFETCH(QRect, available);
    QFETCH(QPoint, expected);
    QCOMPARE(quorrin::centered_position(available, QSize(440, 280)), expected);
}

QTEST_MAIN(TestSplash)
#include "tst_splash.moc"
