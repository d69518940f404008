#pragma once

// TonePlayer: the short new-message tone, played asynchronously on the
// default audio output; silently nothing where there is none.

#include <QByteArray>
#include <QObject>

#include <memory>

namespace quorrin {

inline constexpr int TONE_HZ = 880;
inline constexpr int TONE_MS = 120;

// Mono signed 16-bit PCM of a sine at `hz` for `ms`, with a few
// milliseconds of fade at both ends so that it starts and stops without
// a click.
QByteArray tone_pcm(int hz, int ms, int sample_rate);

class TonePlayer : public QObject {
    Q_OBJECT
public:
    explicit TonePlayer(QObject* parent);
    ~TonePlayer() override;

    // Starts the tone and returns at once; a tone still playing starts
    // over. Every failure is ignored.
    void play();

    struct Output;   // the audio sink and its buffer, when audio exists

private:
    std::unique_ptr<Output> _out;
};

} // namespace quorrin
