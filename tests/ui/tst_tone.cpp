// The new-message tone: the samples it plays, that it plays to its end
// without holding up the caller, and that playing never fails loudly
// where there is no audio output (as in most test runs).

#include "ui/tone.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>


#include <cmath>
#include <cstdint>
#include <memory>

using namespace quorrin;

namespace {

inline constexpr qint64 TONE_US = qint64(TONE_MS) * 1000;

// What one fake output saw.
struct SinkLog {
    int starts = 0;
    int stops = 0;
    qint64 played_at_stop = -1;   // of the last stop
};

// Plays in real time like an audio device: it takes the whole tone at
// once (so a real sink would already call itself idle) and has played
// only what the clock says. `dies_after_ms` makes it stop by itself.
class FakeSink : public ToneSink {
public:
    FakeSink(std::shared_ptr<SinkLog> log, int dies_after_ms) : _log(std::move(log)), _dies(dies_after_ms) {}
    bool start() override
    {
        ++_log->starts;
        _clock.start();
        _stopped = false;
        return true;
    }
    void stop() override
    {
        if (_stopped)
            return;
        _log->played_at_stop = played_us();
        ++_log->stops;
        _stopped = true;
    }
    qint64 played_us() const override
    {
        if (!_clock.isValid())
            return 0;
        return std::min(TONE_US, _clock.nsecsElapsed() / 1000);
    }
    bool running() const override { return !_stopped && (_dies < 0 || _clock.elapsed() < _dies); }

private:
    std::shared_ptr<SinkLog> _log;
    int _dies;
    QElapsedTimer _clock;
    bool _stopped = false;
};

} // namespace

class TestTone : public QObject {
    Q_OBJECT
private slots:
    void samples_are_a_faded_sine();
    void plays_to_the_end_without_blocking();
    void replay_starts_over();
    void output_that_dies_is_released();
    void no_output_is_silent();
    void real_output_plays_to_the_end();
    void play_on_default_output_is_silent_or_plays();
};

void TestTone::samples_are_a_faded_sine()
{
    const int rate = 44100;
    const QByteArray pcm = tone_pcm(TONE_HZ, TONE_MS, rate);
    const int samples = rate * TONE_MS / 1000;
    QCOMPARE(pcm.size(), samples * 2);
    const auto* s = reinterpret_cast<const std::int16_t*>(pcm.constData());
    QCOMPARE(s[0], std::int16_t(0));
    QCOMPARE(s[samples - 1], std::int16_t(0));
    // Count rising zero crossings: 880 Hz for 120 ms is about 105 periods.
    int crossings = 0;
    int peak = 0;
    for (int i = 1; i < samples; ++i) {
        if (s[i - 1] < 0 && s[i] >= 0)
            ++crossings;
        peak = std::max(peak, std::abs(static_cast<int>(s[i])));
    }
    QVERIFY2(std::abs(crossings - 105) <= 2, qPrintable(QString::number(crossings)));
    QVERIFY(peak > 8000);
    QVERIFY(peak < 32767);   // never clipped
}

void TestTone::plays_to_the_end_without_blocking()
{
    auto log = std::make_shared<SinkLog>();
    TonePlayer tone(nullptr, [log] { return std::make_unique<FakeSink>(log, -1); });
    QSignalSpy finished(&tone, &TonePlayer::finished);
    tone.play();
    // play() came back while the tone is still sounding.
    QCOMPARE(log->starts, 1);
    QCOMPARE(log->stops, 0);
    QVERIFY(finished.wait(3000));
    QCOMPARE(log->stops, 1);
    // The output was let go only once the whole tone had been played (to
    // the last millisecond, which is faded to silence).
    QVERIFY2(log->played_at_stop >= TONE_US - 1000, qPrintable(QString::number(log->played_at_stop)));
    QVERIFY(finished.first().first().toLongLong() >= TONE_US - 1000);
}

void TestTone::replay_starts_over()
{
    auto log = std::make_shared<SinkLog>();
    TonePlayer tone(nullptr, [log] { return std::make_unique<FakeSink>(log, -1); });
    QSignalSpy finished(&tone, &TonePlayer::finished);
    tone.play();
    tone.play();
    QCOMPARE(log->starts, 2);
    QVERIFY(finished.wait(3000));
    QCOMPARE(finished.size(), 1);   // the cut tone reports nothing
    QVERIFY(log->played_at_stop >= TONE_US - 1000);
}

void TestTone::output_that_dies_is_released()
{
    auto log = std::make_shared<SinkLog>();
    TonePlayer tone(nullptr, [log] { return std::make_unique<FakeSink>(log, 30); });
    QSignalSpy finished(&tone, &TonePlayer::finished);
    tone.play();
    QVERIFY(finished.wait(3000));
    QCOMPARE(log->stops, 1);
    QVERIFY(finished.first().first().toLongLong() < TONE_US);
}

void TestTone::no_output_is_silent()
{
    TonePlayer tone(nullptr, [] { return std::unique_ptr<ToneSink>(); });
    QSignalSpy finished(&tone, &TonePlayer::finished);
    tone.play();
    tone.play();
    QTest::qWait(50);
    QCOMPARE(finished.size(), 0);
}

void TestTone::real_output_plays_to_the_end()
{
    if (!tone_output_available())
        QSKIP("no audio output device");
    TonePlayer tone(nullptr);
    QSignalSpy finished(&tone, &TonePlayer::finished);
    tone.play();
    QCOMPARE(finished.size(), 0);
    QVERIFY(finished.wait(5000));
    // The device reports the tone heard to its last sample (a device may
    // round the last period).
    const qint64 played = finished.first().first().toLongLong();
    QVERIFY2(played >= TONE_US - 5000, qPrintable(QString::number(played)));
}

void TestTone::play_on_default_output_is_silent_or_plays()
{
    QObject owner;
    auto* tone = new TonePlayer(&owner);
    tone->play();
    tone->play();   // a tone still playing starts over
    QTest::qWait(50);
    QCoreApplication::processEvents();
}

QTEST_MAIN(TestTone)
#include "tst_tone.moc"
