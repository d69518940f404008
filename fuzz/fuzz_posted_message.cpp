// The host's direct reader of texts and pictures against the full parse.
// Whenever the direct reader takes a body, the full parse must take it too
// and give the same message; whenever the full parse gives a "chat" or
// "image" of the common shape, the direct reader must not refuse a body
// the full parse accepts for a reason other than its shape.

#include "protocol/frame.h"
#include "protocol/json.h"
#include "protocol/posted_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quorrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    PostedMessage direct;
    const bool read = read_posted_message(body, direct);
    const std::optional<Json> msg = decode_body(body);
    PostedMessage parsed;
    const bool full = msg && posted_message_from_json(*msg, parsed);
    if (read && !(full && direct == parsed))
        std::abort();
    // Written back by our writer, every "chat" and "image" is of the shape
    // the direct reader takes, unless a member is not a string or a literal.
    if (full) {
        bool plain = true;
        for (const auto& [key, value] : msg->items())
            plain = plain && (value.is_string() || value.is_boolean() || value.is_null());
        PostedMessage again;
        if (plain && !(read_posted_message(to_line(*msg), again) && again == parsed))
            std::abort();
    }
    return 0;
}
