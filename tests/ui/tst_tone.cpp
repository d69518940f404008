// The new-message tone: the samples it plays, and that playing never
// fails loudly where there is no audio output (as in every test run).

#include "ui/tone.h"

#include <QCoreApplication>
#include <QtTest>

#include <cmath>
#include <cstdint>

using namespace quorrin;

class TestTone : public QObject {
    Q_OBJECT
private slots:
    void samples_are_a_faded_sine();
    void play_without_audio_is_silent();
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

void TestTone::play_without_audio_is_silent()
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
