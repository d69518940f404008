#pragma once

// PostedMessage: what the host needs of a "chat" or "image" a member sends,
// read straight from the frame's body without building a JSON tree. Texts
// and pictures are most of what the host reads; everything else, and any
// body this reader does not take, goes through the full parse, which gives
// the same result (posted_message_from_json) for every body both accept.

#include "protocol/json.h"

#include <string>
#include <string_view>

namespace quorrin {

// One member of the message the host looks at.
struct PostedField {
    enum class State {
        empty,      // absent, null, false, 0, "", [] or {}
        text,       // a non-empty string, in `text`
        not_text,   // anything else
    };
    State state = State::empty;
    std::string text;

    friend bool operator==(const PostedField&, const PostedField&) = default;
};

struct PostedMessage {
    bool picture = false;   // "image"; else "chat"
    PostedField text;       // "chat"
    PostedField data;       // "image": the Base64 text
    PostedField name;       // "image": the file name

    friend bool operator==(const PostedMessage&, const PostedMessage&) = default;
};

// Reads `body` when it is a "chat" or "image" object of the common shape:
// valid UTF-8, members whose values are strings, true, false, null or
// short plain numbers, and "text", "data" and "name" (if present) strings
// or literals. A repeated name keeps its later value, as in the full parse.
// False for anything else, including every body the full parse refuses;
// `out` is then unspecified. Its strings keep their buffers between calls.
bool read_posted_message(std::string_view body, PostedMessage& out);

// The same from a parsed message; false when its "type" is not "chat" or
// "image".
bool posted_message_from_json(const Json& msg, PostedMessage& out);

} // namespace quorrin
