#include "ui/tone.h"

#include <QTimer>
#include <QtGlobal>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>

#if defined(QUORRIN_HAVE_MULTIMEDIA)
#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QMediaDevices>
#elif defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace quorrin {

QByteArray tone_pcm(int hz, int ms, int sample_rate)
{
    const int samples = static_cast<int>(static_cast<qint64>(sample_rate) * ms / 1000);
    const int fade = qMax(1, sample_rate * 5 / 1000);
    QByteArray pcm(samples * static_cast<int>(sizeof(std::int16_t)), '\0');
    auto* out = reinterpret_cast<std::int16_t*>(pcm.data());
    const double step = 2.0 * std::numbers::pi * hz / sample_rate;
    for (int i = 0; i < samples; ++i) {
        double gain = 0.4;
        if (i < fade)
            gain *= static_cast<double>(i) / fade;
        else if (samples - 1 - i < fade)
            gain *= static_cast<double>(samples - 1 - i) / fade;
        out[i] = static_cast<std::int16_t>(std::lround(std::sin(step * i) * gain * 32767.0));
    }
    return pcm;
}

#if defined(QUORRIN_HAVE_MULTIMEDIA)

namespace {

inline constexpr int TONE_RATE = 44100;

// The tone in the sink's sample format, one frame per channel.
QByteArray _tone_for(const QAudioFormat& format)
{
    const QByteArray mono = tone_pcm(TONE_HZ, TONE_MS, format.sampleRate());
    const auto* in = reinterpret_cast<const std::int16_t*>(mono.constData());
    const int samples = mono.size() / static_cast<int>(sizeof(std::int16_t));
    const int channels = qMax(1, format.channelCount());
    QByteArray pcm;
    pcm.reserve(samples * channels * format.bytesPerSample());
    for (int i = 0; i < samples; ++i) {
        for (int c = 0; c < channels; ++c) {
            switch (format.sampleFormat()) {
            case QAudioFormat::Int16:
                pcm.append(reinterpret_cast<const char*>(&in[i]), sizeof(std::int16_t));
                break;
            case QAudioFormat::Int32: {
                const std::int32_t v = static_cast<std::int32_t>(in[i]) << 16;
                pcm.append(reinterpret_cast<const char*>(&v), sizeof(v));
                break;
            }
            case QAudioFormat::Float: {
                const float v = static_cast<float>(in[i]) / 32768.0f;
                pcm.append(reinterpret_cast<const char*>(&v), sizeof(v));
                break;
            }
            case QAudioFormat::UInt8: {
                const auto v = static_cast<std::uint8_t>((in[i] >> 8) + 128);
                pcm.append(static_cast<char>(v));
                break;
            }
            default:
                return {};
            }
        }
    }
    return pcm;
}

// Qt's audio sink on one device, pulling the tone from a buffer it owns.
class AudioToneSink : public ToneSink {
public:
    AudioToneSink(const QAudioDevice& device, const QAudioFormat& format, const QByteArray& pcm)
        : _sink(device, format)
    {
        _buffer.setData(pcm);
    }
    ~AudioToneSink() override { _sink.stop(); }

    bool start() override
    {
        _sink.stop();
        _buffer.close();
        if (!_buffer.open(QIODevice::ReadOnly))
            return false;
        _sink.start(&_buffer);   // pulls from the buffer; returns at once
        return _sink.error() == QAudio::NoError && _sink.state() != QAudio::StoppedState;
    }
    void stop() override { _sink.stop(); }
    qint64 played_us() const override { return _sink.processedUSecs(); }
    // Idle only says that the buffer has been taken in, not that it has
    // been heard: the sink keeps playing what it holds.
    bool running() const override { return _sink.state() != QAudio::StoppedState; }

private:
    QBuffer _buffer;   // declared first: outlives the sink that reads it
    QAudioSink _sink;
};

std::unique_ptr<ToneSink> _default_sink()
{
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull())
        return nullptr;
    QAudioFormat format;
    format.setSampleRate(TONE_RATE);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    if (!device.isFormatSupported(format))
        format = device.preferredFormat();
    const QByteArray pcm = _tone_for(format);
    if (pcm.isEmpty())
        return nullptr;
    return std::make_unique<AudioToneSink>(device, format, pcm);
}

} // namespace

#endif

namespace {

// How often a playing tone is checked, and how long past its length an
// output may lag before it is released anyway.
inline constexpr int POLL_MS = 15;
inline constexpr int GRACE_MS = 1000;
inline constexpr qint64 END_SLACK_US = 1000;

TonePlayer::SinkFactory _platform_factory()
{
#if defined(QUORRIN_HAVE_MULTIMEDIA)
    return _default_sink;
#else
    return {};
#endif
}

} // namespace

bool tone_output_available()
{
#if defined(QUORRIN_HAVE_MULTIMEDIA)
    return !QMediaDevices::defaultAudioOutput().isNull();
#else
    return false;
#endif
}

TonePlayer::TonePlayer(QObject* parent, SinkFactory make_sink)
    : QObject(parent), _make_sink(make_sink ? std::move(make_sink) : _platform_factory())
{
    _poll = new QTimer(this);
    _poll->setInterval(POLL_MS);
    connect(_poll, &QTimer::timeout, this, &TonePlayer::_check);
}

TonePlayer::~TonePlayer()
{
    if (_sink)
        _sink->stop();
}

void TonePlayer::play()
{
    if (!_make_sink) {
#if defined(Q_OS_WIN) && !defined(QUORRIN_HAVE_MULTIMEDIA)
        _beeps.start("tone", [] { ::Beep(TONE_HZ, TONE_MS); });
#endif
        return;
    }
    _poll->stop();
    if (_sink) {
        _sink->stop();
        _sink.reset();
    }
    // A fresh sink each time follows a change of the default output.
    _sink = _make_sink();
    if (!_sink)
        return;
    if (!_sink->start()) {
        _sink.reset();
        return;
    }
    _since_start.start();
    _poll->start();
}

void TonePlayer::_check()
{
    if (!_sink) {
        _poll->stop();
        return;
    }
    const qint64 played = _sink->played_us();
    const qint64 elapsed = _since_start.elapsed();
    // A device may round its count by a sample or so; the last
    // milliseconds of the tone are faded to silence anyway.
    const bool heard = played >= qint64(TONE_MS) * 1000 - END_SLACK_US && elapsed >= TONE_MS;
    if (!heard && _sink->running() && elapsed < TONE_MS + GRACE_MS)
        return;
    // Released only now: stopping a sink drops what it still holds.
    _poll->stop();
    _sink->stop();
    _sink.reset();
    emit finished(played);
}

} // namespace quorrin
