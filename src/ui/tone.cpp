#include "ui/tone.h"

#include <QtGlobal>

#include <cmath>
#include <cstdint>
#include <numbers>

#if defined(QUORRIN_HAVE_MULTIMEDIA)
#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QMediaDevices>
#elif defined(Q_OS_WIN)
#include <windows.h>
#include <thread>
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

struct TonePlayer::Output {
    QAudioDevice device;
    QAudioSink* sink = nullptr;     // child of the player
    QBuffer* buffer = nullptr;      // child of the player
};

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

} // namespace

TonePlayer::TonePlayer(QObject* parent) : QObject(parent) {}

TonePlayer::~TonePlayer()
{
    if (_out && _out->sink)
        _out->sink->stop();
}

void TonePlayer::play()
{
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull())
        return;
    if (!_out || _out->device != device) {
        if (_out) {
            _out->sink->stop();
            _out->sink->deleteLater();
            _out->buffer->deleteLater();
        }
        QAudioFormat format;
        format.setSampleRate(TONE_RATE);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Int16);
        if (!device.isFormatSupported(format))
            format = device.preferredFormat();
        const QByteArray pcm = _tone_for(format);
        if (pcm.isEmpty()) {
            _out.reset();
            return;
        }
        _out = std::make_unique<Output>();
        _out->device = device;
        _out->buffer = new QBuffer(this);
        _out->buffer->setData(pcm);
        _out->sink = new QAudioSink(device, format, this);
        // Release the device as soon as the tone has played out.
        QAudioSink* sink = _out->sink;
        connect(sink, &QAudioSink::stateChanged, this, [sink](QAudio::State state) {
            if (state == QAudio::IdleState)
                sink->stop();
        });
    }
    _out->sink->stop();
    _out->buffer->close();
    if (!_out->buffer->open(QIODevice::ReadOnly))
        return;
    _out->sink->start(_out->buffer);   // pulls from the buffer; returns at once
}

#else

struct TonePlayer::Output {};

TonePlayer::TonePlayer(QObject* parent) : QObject(parent) {}
TonePlayer::~TonePlayer() = default;

void TonePlayer::play()
{
#if defined(Q_OS_WIN)
    // Beep blocks for the tone's length, so it gets a thread of its own.
    std::thread([] { ::Beep(TONE_HZ, TONE_MS); }).detach();
#endif
}

#endif

} // namespace quorrin
