#pragma once

// What the server accepts as an avatar description. A description travels
// with every message of its member and is stored with every row, so one
// that is huge, or whose picture would take long to decode, costs every
// member and the chat log again and again. Checked from the bytes alone:
// the picture's size is read from its header, nothing is decoded.

#include "protocol/json.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace quorrin {

// Width and height from a PNG's IHDR or a JPEG's frame header; nullopt for
// anything else (other formats, cut or broken headers, a side of 0).
std::optional<std::pair<int, int>> picture_size(std::string_view bytes);

// Base64 text to bytes, skipping characters outside the alphabet the way
// the readers do; stops at the first '='.
std::string decode_base64_lenient(std::string_view text);

// True when `avatar` is at most `max_bytes` once written and, when it is
// an object with a non-empty "image", that image is the Base64 text of a
// PNG or JPEG of at most `max_side` pixels on either side.
bool avatar_acceptable(const Json& avatar, std::size_t max_bytes, int max_side);

} // namespace quorrin
