#pragma once

// TonePlayer: the short new-message tone, played asynchronously on the
// default audio output; silently nothing where there is none.

#include "platform/worker_set.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>

#include <functional>
#include <memory>

class QTimer;

namespace quorrin {

inline constexpr int TONE_HZ = 880;
inline constexpr int TONE_MS = 120;

// Mono signed 16-bit PCM of a sine at `hz` for `ms`, with a few
// milliseconds of fade at both ends so that it starts and stops without
// a click.
QByteArray tone_pcm(int hz, int ms, int sample_rate);

// One audio output playing the tone. An audio sink takes in all of a
// short tone long before it has played it, so "all taken" is no sign of
// the end: only the time played is.
class ToneSink {
public:
    virtual ~ToneSink() = default;
    // Starts the tone from its beginning and returns at once; false when
    // it cannot be played.
    virtual bool start() = 0;
    virtual void stop() = 0;
    // Microseconds of the tone played since start.
    virtual qint64 played_us() const = 0;
    // False once the output stopped by itself (an error, a device gone).
    virtual bool running() const = 0;
};

// Whether the platform has an audio output the tone can be played on.
bool tone_output_available();

class TonePlayer : public QObject {
    Q_OBJECT
public:
    // Makes the sink of one tone, or nullptr where there is no audio
    // output. The default plays on the platform's default output.
    using SinkFactory = std::function<std::unique_ptr<ToneSink>()>;

    explicit TonePlayer(QObject* parent, SinkFactory make_sink = {});
    ~TonePlayer() override;

    // Starts the tone and returns at once; a tone still playing starts
    // over. Every failure is ignored.
    void play();

signals:
    // A tone has ended and its output is released; `played_us` is how
    // much of it was heard. Not emitted for a tone cut by the next one.
    void finished(qint64 played_us);

private:
    void _check();

    SinkFactory _make_sink;
    std::unique_ptr<ToneSink> _sink;
    QTimer* _poll = nullptr;
    QElapsedTimer _since_start;
    // Where no audio output exists, the system's beep, which blocks for
    // the tone's length, plays on threads of this set; it joins them.
    platform::WorkerSet _beeps;
};

} // namespace quorrin
