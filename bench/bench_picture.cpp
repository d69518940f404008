// Sending a picture: a 2560×1440 JPEG file on its way to the socket, step by
// step (decode, scale, PNG, Base64, frame, send), and the whole of it.

#include "config/constants.h"
#include "platform/socket.h"
#include "protocol/frame.h"
#include "support/bench_gbench.h"
#include "support/bench_net.h"
#include "support/bench_photo.h"
#include "support/bench_table.h"
#include "ui/image_codec.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <thread>

using namespace quorrin;
using namespace quorrin::bench;

namespace {

// The input of each step, made once by setup() so that a benchmark times its own step and not the
// ones before it: jpeg_path feeds the decoder, decoded the scaler, scaled the PNG encoder, png the
// Base64 step, b64 the frame and frame the send. The sockets are the two ends of one loopback
// connection, and drain empties the receiving end.
struct Fixture {
    std::unique_ptr<ScratchDir> dir;
    QString jpeg_path;
    QImage decoded;
    QImage scaled;
    QByteArray png;
    QByteArray b64;
    std::string frame;
    int sender = -1;
    int receiver = -1;
    std::thread drain;
};
// Global because the benchmarks are registered as plain function pointers that take only a State.
// It must be set before run_gbench and stay valid until the last size has been printed.
Fixture* g = nullptr;

bool setup()
{
    g = new Fixture;
    g->dir = std::make_unique<ScratchDir>("picture");
    g->jpeg_path = QString::fromStdString(g->dir->file("photo.jpg"));
    if (!make_photo(2560, 1440, 4, 42).save(g->jpeg_path, "JPEG", 90))
        return false;
    QImageReader reader(g->jpeg_path);
    g->decoded = reader.read();
    // The picture is fitted into a square without distortion: at the 1280 that main's label names,
    // 2560×1440 becomes 1280×720.
    g->scaled = g->decoded.scaled(MAX_IMAGE_DIM, MAX_IMAGE_DIM, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QBuffer buffer(&g->png);
    buffer.open(QIODevice::WriteOnly);
    g->scaled.save(&buffer, "PNG");
    g->b64 = g->png.toBase64();
    g->frame = encode(Json{{"type", "image"}, {"data", g->b64.toStdString()}, {"name", "photo.jpg"}});

    std::uint16_t port = 0;
    const int listener = listen_loopback(&port);
    // Connecting before accepting works on a single thread, because the kernel completes the
    // handshake for a listening socket and queues the connection until it is accepted.
    g->sender = connect_loopback(port);
    g->receiver = accept_within(listener, 5000);
    close_fd(listener);
    if (g->sender < 0 || g->receiver < 0)
        return false;
    // The far end reads and drops everything, like a server that keeps up.
    g->drain = std::thread([fd = g->receiver] {
        // The thread has its own copy of the descriptor, so it does not touch g. The loop ends
        // when recv returns 0 after teardown's shutdown, or a negative value on an error.
        std::vector<char> buf(1 << 20);
        while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
        }
    });
    // The picture can be checked this late because a failed read is carried along: a null image
    // scales to a null image, which saves as no bytes at all.
    return !g->decoded.isNull() && !g->png.isEmpty();
}

void teardown()
{
    ::shutdown(g->sender, SHUT_RDWR);
    // The shutdown above ends the stream, so drain's recv returns and the join can finish. The
    // receiver is closed only after the join; closed earlier, its number could be reused while the
    // thread still reads from it.
    close_fd(g->sender);
    g->drain.join();
    close_fd(g->receiver);
    // Must follow the join: destroying a std::thread that is still joinable terminates the
    // process.
    delete g;
}

void BM_decode_jpeg(benchmark::State& state)
{
    for (auto _ : state) {
        QImageReader reader(g->jpeg_path);
        // The pixels are taken as stored, with no EXIF rotation added to the decoding time.
        reader.setAutoTransform(false);
        QImage image = reader.read();
        benchmark::DoNotOptimize(image.constBits());
    }
}

void BM_scale(benchmark::State& state)
{
    for (auto _ : state) {
        QImage s = g->decoded.scaled(MAX_IMAGE_DIM, MAX_IMAGE_DIM, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        benchmark::DoNotOptimize(s.constBits());
    }
}

void BM_png(benchmark::State& state)
{
    for (auto _ : state) {
        // A fresh array for each pass, so the encoder starts from empty and the growth of the
        // output is part of the time, as it is for a single picture.
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        g->scaled.save(&buffer, "PNG");
        benchmark::DoNotOptimize(png.data());
    }
}

// The same picture with less effort spent on compression (zlib level 5
// instead of Qt's default): lossless all the same, a little larger.
void BM_png_quality50(benchmark::State& state)
{
    qint64 bytes = 0;
    for (auto _ : state) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        g->scaled.save(&buffer, "PNG", 50);
        bytes = png.size();
        benchmark::DoNotOptimize(png.data());
    }
    // Hands the encoded size of the last pass to main, which compares it with the default PNG in
    // the fixture.
    state.counters["bytes"] = double(bytes);
}

// Includes widening the Latin-1 text to the 16-bit characters of a QString, not just the Base64
// encoding itself.
void BM_base64(benchmark::State& state)
{
    for (auto _ : state) {
        QString b64 = QString::fromLatin1(g->png.toBase64());
        benchmark::DoNotOptimize(b64.constData());
    }
}

// What send_image does with the Base64 text before writing: UTF-8 copy,
// the message object, and encode().
void BM_frame(benchmark::State& state)
{
    // Made outside the loop, since this conversion belongs to the Base64 step.
    const QString b64 = QString::fromLatin1(g->b64);
    for (auto _ : state) {
        std::string frame = encode(Json{{"type", "image"}, {"data", b64.toStdString()}, {"name", "photo.jpg"}});
        benchmark::DoNotOptimize(frame.data());
    }
}

// Times handing the bytes to the kernel, not their arrival. What exceeds the socket buffers has to
// wait for drain, so the reader's pace is part of the figure.
void BM_send(benchmark::State& state)
{
    for (auto _ : state) {
        if (!net::send_all(g->sender, g->frame.data(), g->frame.size()))
            state.SkipWithError("send failed");
    }
}

void BM_encode_image(benchmark::State& state)
{
    for (auto _ : state) {
        auto encoded = encode_image_file(g->jpeg_path);
        benchmark::DoNotOptimize(encoded);
    }
}

void BM_whole(benchmark::State& state)
{
    for (auto _ : state) {
        auto encoded = encode_image_file(g->jpeg_path);
        if (!encoded) {
            // Leaves the loop at once, because the code below dereferences the empty result.
            state.SkipWithError("encode failed");
            break;
        }
        std::string frame = encode(Json{{"type", "image"}, {"data", encoded->data_b64.toStdString()},
                                        {"name", encoded->name.toStdString()}});
        if (!net::send_all(g->sender, frame.data(), frame.size()))
            state.SkipWithError("send failed");
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Has to be set before QGuiApplication is constructed, which is when Qt chooses its platform
    // plugin; offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (!setup()) {
        std::fprintf(stderr, "picture: could not prepare the picture or the socket\n");
        return 1;
    }
    // Each repetition is one iteration (see Iterations(1) below), so the default of 5 gives 15
    // single timings per case for the median and percentiles.
    const int reps = runs_from_env(5) * 3;
    using Fn = void (*)(benchmark::State&);
    // These names are also the keys by which figures is read below; change both together.
    const std::pair<const char*, Fn> cases[] = {
        {"decode", BM_decode_jpeg}, {"scale", BM_scale}, {"png", BM_png}, {"png50", BM_png_quality50},       {"base64", BM_base64},
        {"frame", BM_frame},        {"send", BM_send},   {"encode_image", BM_encode_image}, {"whole", BM_whole}};
    for (const auto& [name, fn] : cases)
        with_table_stats(benchmark::RegisterBenchmark(name, fn), reps)->Iterations(1)->Unit(benchmark::kMillisecond);
    auto figures = run_gbench(argc, argv);

    const double whole = figures["whole"].median_s;
    const std::string size = "2560x1440, PNG " + std::to_string(g->png.size() / 1024) + " KiB";
    struct Step {
        const char* key;
        const char* what;
    };
    for (Step s : {Step{"decode", "picture: decode JPEG file (QImageReader)"},
                   Step{"scale", "picture: scale to 1280 (smooth)"},
                   Step{"png", "picture: PNG encode"},
                   Step{"base64", "picture: Base64 (QString)"},
                   Step{"frame", "picture: UTF-8 copy + message + encode()"},
                   Step{"send", "picture: send_all of the frame (loopback)"},
                   Step{"encode_image", "picture: encode_image_file (file -> Base64)"}}) {
        // The share compares medians: a 30 ms step in a 120 ms whole prints 0.25.
        const GbenchFigure& f = figures[s.key];
        print_row({"picture", s.what, size, f.median_s, "s", f.p50_s, f.p99_s, "share of whole send",
                   whole > 0 ? f.median_s / whole : 0, "", std::nullopt});
    }
    {
        // The size change is relative to the default PNG: 1,100 KiB against 1,000 KiB prints +10%.
        const GbenchFigure& f = figures["png50"];
        const GbenchFigure& d = figures["png"];
        char what[96];
        std::snprintf(what, sizeof what, "  PNG at quality 50 instead: %.0f KiB (%+.0f%%)",
                      f.counters.count("bytes") ? f.counters.at("bytes") / 1024 : 0.0,
                      f.counters.count("bytes") ? 100.0 * (f.counters.at("bytes") / double(g->png.size()) - 1) : 0.0);
        // Default time over quality 50 time, so 60 ms against 40 ms gives 1.5, and a value above 1
        // means quality 50 is faster.
        print_row({"picture", what, size, f.median_s, "s", f.p50_s, f.p99_s, "default PNG encode (speed)",
                   f.median_s > 0 ? d.median_s / f.median_s : 0, "", std::nullopt});
    }
    const GbenchFigure& f = figures["whole"];
    print_row({"picture", "picture: whole, file -> frame handed to socket", size, f.median_s, "s", f.p50_s,
               f.p99_s, "", std::nullopt, "", std::nullopt});
    teardown();
    return 0;
}
