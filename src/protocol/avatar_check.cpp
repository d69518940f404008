/*
 * Decides whether an avatar's JSON may be accepted, by its serialised size and by the pixel size
 * its embedded picture declares. The image text is base64-decoded in memory, and the bytes are
 * then tried as PNG and, failing that, as JPEG. Only header fields are read and no pixels are
 * decoded, so a picture that passes may still be damaged further on.
 */
#include "protocol/avatar_check.h"

#include <cstdint>
#include <string>

namespace quorrin {

namespace {

std::uint32_t be16(std::string_view b, std::size_t at)
{
    // Each byte goes through uint8_t first, since a signed char such as 0x89 would otherwise
    // sign-extend and spoil the upper bits. Bounds are the caller's job.
    return (std::uint32_t(std::uint8_t(b[at])) << 8) | std::uint8_t(b[at + 1]);
}

std::uint32_t be32(std::string_view b, std::size_t at)
{
    return (be16(b, at) << 16) | be16(b, at + 2);
}

std::optional<std::pair<int, int>> png_size(std::string_view b)
{
    static constexpr std::string_view SIGNATURE("\x89PNG\r\n\x1a\n", 8);
    // 24 bytes cover the signature (8), the chunk length (4), the type (4), and the width and
    // height (4 each).
    if (b.size() < 24 || b.substr(0, 8) != SIGNATURE || b.substr(12, 4) != "IHDR")
        return std::nullopt;
    const std::uint32_t w = be32(b, 16), h = be32(b, 20);
    // The upper bound keeps the casts to int from turning negative, which would pass the max_side
    // test.
    if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF)
        return std::nullopt;
    return std::pair<int, int>(int(w), int(h));
}

bool is_start_of_frame(std::uint8_t marker)
{
    // SOF0-SOF15 except DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<std::pair<int, int>> jpeg_size(std::string_view b)
{
    if (b.size() < 4 || std::uint8_t(b[0]) != 0xFF || std::uint8_t(b[1]) != 0xD8)
        return std::nullopt;
    std::size_t at = 2;
    while (at + 1 < b.size()) {
        if (std::uint8_t(b[at]) != 0xFF)
            return std::nullopt;   // not at a marker: broken
        while (at < b.size() && std::uint8_t(b[at]) == 0xFF)
            ++at;   // fill bytes
        if (at >= b.size())
            return std::nullopt;
        const std::uint8_t marker = std::uint8_t(b[at++]);
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;   // no length
        if (marker == 0xD9 || marker == 0xDA || at + 2 > b.size())
            return std::nullopt;   // image data or end before any frame header
        const std::size_t length = be16(b, at);
        if (length < 2)
            return std::nullopt;
        if (is_start_of_frame(marker)) {
            if (length < 7 || at + 7 > b.size())
                return std::nullopt;
            // After the length (2 bytes) and the precision (1), height comes before width; the
            // returned pair is width first.
            const std::uint32_t h = be16(b, at + 3), w = be16(b, at + 5);
            if (w == 0 || h == 0)
                return std::nullopt;   // height 0 (set later by a DNL) is not accepted either
            return std::pair<int, int>(int(w), int(h));
        }
        // The length counts its own two bytes but not the marker: with at = 4 and length 16, the
        // next marker is expected at 20.
        at += length;
    }
    return std::nullopt;
}

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

std::optional<std::pair<int, int>> picture_size(std::string_view bytes)
{
    if (auto size = png_size(bytes))
        return size;
    return jpeg_size(bytes);
}

std::string decode_base64_lenient(std::string_view text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=')
            break;
        const int v = base64_value(c);
        if (v < 0)
            continue;
        bits = (bits << 6) | std::uint32_t(v);
        if (++count == 4) {
            out.push_back(char((bits >> 16) & 0xFF));
            out.push_back(char((bits >> 8) & 0xFF));
            out.push_back(char(bits & 0xFF));
            bits = 0;
            count = 0;
        }
    }
    // Three leftover characters hold 18 bits, two bytes plus 2 spare bits: "TWE=" gives "Ma". Two
    // hold 12 bits, one byte; a single one is dropped.
    if (count == 3) {
        out.push_back(char((bits >> 10) & 0xFF));
        out.push_back(char((bits >> 2) & 0xFF));
    } else if (count == 2) {
        out.push_back(char((bits >> 4) & 0xFF));
    }
    return out;
}

bool avatar_acceptable(const Json& avatar, std::size_t max_bytes, int max_side)
{
    // Checked first, so it also bounds the decoding below.
    if (to_line(avatar).size() > max_bytes)
        return false;
    if (!avatar.is_object())
        return true;   // read as the default avatar by every member
    const Json* image = find_member(avatar, "image");
    if (is_empty_value(image))
        return true;
    if (!image->is_string())
        return false;
    const auto size = picture_size(decode_base64_lenient(image->get_ref<const std::string&>()));
    return size && size->first <= max_side && size->second <= max_side;
}

} // namespace quorrin
