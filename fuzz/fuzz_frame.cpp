// Frame reader over an arbitrary byte stream. The input is written into a
// socket pair from a second thread in pseudo-random pieces (so headers and
// bodies arrive split anywhere) and read back with recv_msg until it gives
// nothing. The frames it returns must be exactly those that a plain walk
// over the bytes finds and decode_body accepts, in order, stopping at the
// first refused or incomplete frame; every message must survive
// encode/decode unchanged.

#include "fuzz_util.h"

#include "config/constants.h"
#include "network/frame_io.h"
#include "protocol/frame.h"
#include "protocol/json.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

using namespace quorrin;

namespace {

// What the reader must return for `data`: the accepted frames in order,
// then (implicitly) nothing.
std::vector<Json> expected_messages(std::string_view data)
{
    std::vector<Json> out;
    std::size_t pos = 0;
    while (data.size() - pos >= HEADER) {
        const auto len = fuzz::read_header(reinterpret_cast<const unsigned char*>(data.data() + pos));
        if (len == 0 || len > MAX_FRAME || data.size() - pos - HEADER < len)
            break;
        auto msg = decode_body(data.substr(pos + HEADER, len));
        if (!msg)
            break;
        out.push_back(std::move(*msg));
        pos += HEADER + len;
    }
    return out;
}

void write_in_pieces(net::socket_t fd, std::string_view data)
{
    fuzz::SplitMix rng(data);
    std::size_t pos = 0;
    while (pos < data.size()) {
        const auto r = rng.next();
        // Mostly tiny pieces (1..8 bytes), sometimes up to 4 KiB.
        std::size_t piece = (r & 3) ? 1 + (r >> 8) % 8 : 1 + (r >> 8) % 4096;
        if (piece > data.size() - pos)
            piece = data.size() - pos;
        if (!net::send_all(fd, data.data() + pos, piece))
            break;   // the reader has stopped and closed its end
        pos += piece;
        if ((r >> 40) & 1)
            std::this_thread::yield();
    }
    net::close_socket(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);

    // The body decoder alone, and its agreement with the writer.
    if (auto direct = decode_body(data)) {
        fuzz::check(direct->is_object(), "decode_body returned a non-object");
        const std::string frame = encode(*direct);
        fuzz::check(frame.size() > HEADER, "encode wrote no body");
        fuzz::check(fuzz::read_header(reinterpret_cast<const unsigned char*>(frame.data()))
                            == frame.size() - HEADER,
                    "encode header does not match its body");
        auto again = decode_body(std::string_view(frame).substr(HEADER));
        fuzz::check(again.has_value(), "decode_body refused what encode wrote");
        fuzz::check(*again == *direct, "encode/decode_body changed the message");
    }

    const std::vector<Json> expected = expected_messages(data);

    net::socket_t fds[2];
    fuzz::socket_pair(fds);
    std::thread writer(write_in_pieces, fds[1], data);

    std::size_t got = 0;
    // Every frame takes at least 5 bytes, so this bound is never the reason
    // to stop; it only keeps a broken reader from spinning forever.
    for (std::size_t calls = 0; calls <= size / (HEADER + 1) + 1; ++calls) {
        auto msg = recv_msg(fds[0]);
        if (!msg)
            break;
        fuzz::check(got < expected.size(), "recv_msg returned a frame that should be refused");
        fuzz::check(*msg == expected[got], "recv_msg returned a different message");
        ++got;
    }
    fuzz::check(got == expected.size(), "recv_msg lost an accepted frame");

    net::close_socket(fds[0]);
    writer.join();
    return 0;
}
