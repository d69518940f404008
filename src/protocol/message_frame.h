#pragma once

// The "message" the host relays for a text or picture, written straight
// from its parts: the same bytes encode() gives for the message object
// with its avatar as the last member, and where each value's text lies in
// them, so that the history row of the same message is put together from
// these bytes instead of being built and written again.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin {

// What a relayed text or picture is made of. Strings are UTF-8, not yet
// written as JSON.
struct MessageParts {
    int cid = 0;
    std::string_view nickname;
    bool picture = false;
    std::string_view text;    // texts
    std::string_view image;   // pictures: the Base64 text
    std::string_view name;    // pictures: the file name
    double ts = 0;
};

struct MessageFrame {
    // A value's JSON text inside `bytes`; size 0 when the message has none.
    struct Place {
        std::size_t at = 0;
        std::size_t size = 0;
    };

    std::string bytes;   // header and body
    Place cid, nickname, kind, text, image, ts;

    std::string_view value(Place place) const { return std::string_view(bytes).substr(place.at, place.size); }
};

// The frame of `parts` with `avatar_text` (the avatar's JSON text) as its
// last member; nullopt when the body exceeds MAX_FRAME.
std::optional<MessageFrame> message_frame(const MessageParts& parts, std::string_view avatar_text);

} // namespace quorrin
