// The server's avatar check over arbitrary bytes: the picture header
// reader and the lenient Base64 decoder must never read past their input,
// a size they report must be positive, and the whole check over a
// description carrying the bytes as its "image" text must not fail.

#include "protocol/avatar_check.h"
#include "protocol/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quorrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto dims = picture_size(bytes); dims && (dims->first <= 0 || dims->second <= 0))
        std::abort();
    const std::string decoded = decode_base64_lenient(bytes);
    if (decoded.size() > size)
        std::abort();
    picture_size(decoded);
    // Text from the wire is valid UTF-8: keep the ASCII bytes as the text.
    std::string text;
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) < 0x80)
            text.push_back(c);
    const Json avatar {{"mode", "image"}, {"color", "#1565C0"}, {"image", text}};
    avatar_acceptable(avatar, 256 << 10, 512);
    return 0;
}
