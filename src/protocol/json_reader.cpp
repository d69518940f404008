// The strict reader: the checks the library does not make (UTF-8, NUL,
// nesting, a byte order mark), and long strings read past the library.

#include "protocol/json.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorrin {

namespace {

// The closing quote of the string whose text starts at p (just after its
// opening quote), or end when it has none. Long runs without escapes are
// crossed in one step each. Sets `escaped` when the string has an escape.
const char* _string_end(const char* p, const char* end, bool& escaped)
{
    escaped = false;
    // The next quote is looked for again only once an escape has passed
    // it: a long string of escapes would otherwise search to its end once
    // per escape.
    const char* quote = nullptr;
    while (p < end) {
        if (!quote || quote < p) {
            const auto* found = static_cast<const char*>(std::memchr(p, '"', size_t(end - p)));
            quote = found ? found : end;
        }
        const auto* slash = static_cast<const char*>(std::memchr(p, '\\', size_t(quote - p)));
        if (!slash)
            return quote;
        escaped = true;
        p = slash + 2;   // past the escaped character, which may be a quote
    }
    return end;
}

} // namespace

int nesting_depth(std::string_view text, int stop_above)
{
    int depth = 0;
    int deepest = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    for (; p < end; ++p) {
        switch (*p) {
        case '"': {
            bool escaped = false;
            p = _string_end(p + 1, end, escaped);
            if (p == end)
                return deepest;
            break;
        }
        case '[':
        case '{':
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > stop_above)
                    return deepest;
            }
            break;
        case ']':
        case '}':
            --depth;   // unbalanced text is refused by the parser itself
            break;
        default:
            break;
        }
    }
    return deepest;
}

bool is_valid_utf8(std::string_view text)
{
    // RFC 3629: no overlong forms, no encoded surrogates, nothing above
    // U+10FFFF.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Long ASCII runs (Base64 pictures) eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if (word & 0x8080808080808080ull)
                break;
            p += 8;
        }
        if (p == end)
            break;
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra = 0;
        unsigned char lo = 0x80, hi = 0xBF;   // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        } else {
            return false;
        }
        if (end - p <= extra)
            return false;
        if (p[1] < lo || p[1] > hi)
            return false;
        for (int i = 2; i <= extra; ++i)
            if ((p[i] & 0xC0) != 0x80)
                return false;
        p += extra + 1;
    }
    return true;
}

namespace {

// Strings at least this long are set aside before the library parses the
// rest: its reader copies a string one character at a time, which for the
// Base64 pictures of a history is most of the time spent parsing it.
inline constexpr std::size_t LONG_STRING = 256;

// A stand-in for the set-aside string number n. No string of the text can
// start with a NUL: raw NUL bytes are refused and the text has no \u0000.
void _append_stand_in(std::string& out, std::size_t n)
{
    out += "\"\\u0000";
    out += std::to_string(n);
    out += '"';
}

bool _plain_string(const char* begin, const char* end)
{
    // No control characters: the library would refuse the text for them,
    // and must still do so. Eight bytes at a time: a picture's Base64 is
    // most of a history, and a byte loop over it costs more than the rest
    // of the parse together.
    constexpr std::uint64_t ONES = 0x0101010101010101ull;
    constexpr std::uint64_t HIGH = 0x8080808080808080ull;
    const char* p = begin;
    for (; end - p >= 8; p += 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        // Non-zero exactly when some byte is below 0x20; the byte loop
        // below then finds it.
        if ((word - ONES * 0x20) & ~word & HIGH)
            break;
    }
    for (; p < end; ++p)
        if (static_cast<unsigned char>(*p) < 0x20)
            return false;
    return true;
}

// Replaces every long string value without escapes by a short stand-in;
// the strings themselves go to `long_strings`, in order. Object names stay.
// The text keeps its tokens, so the library accepts or refuses it exactly
// as it would the original.
std::string _without_long_strings(std::string_view text, std::vector<std::string_view>& long_strings)
{
    std::string reduced;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* copied = begin;   // text before this is in `reduced`
    const char* p = begin;
    while (p < end) {
        const auto* quote = static_cast<const char*>(std::memchr(p, '"', size_t(end - p)));
        if (!quote)
            break;
        bool escaped = false;
        const char* close = _string_end(quote + 1, end, escaped);
        if (close == end)
            break;
        const char* after = close + 1;
        while (after < end && (*after == ' ' || *after == '\t' || *after == '\n' || *after == '\r'))
            ++after;
        const bool is_name = after < end && *after == ':';
        if (!escaped && !is_name && std::size_t(close - quote - 1) >= LONG_STRING && _plain_string(quote + 1, close)) {
            if (long_strings.empty())
                reduced.reserve(text.size() / 16);
            reduced.append(copied, quote);
            _append_stand_in(reduced, long_strings.size());
            long_strings.emplace_back(quote + 1, std::size_t(close - quote - 1));
            copied = close + 1;
        }
        p = close + 1;
    }
    reduced.append(copied, end);
    return reduced;
}

void _put_back(Json& value, const std::vector<std::string_view>& long_strings)
{
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        if (s.empty() || s[0] != '\0')
            return;
        std::size_t n = long_strings.size();
        std::from_chars(s.data() + 1, s.data() + s.size(), n);
        if (n < long_strings.size())
            value = std::string(long_strings[n]);
    } else if (value.is_structured()) {
        for (Json& child : value)
            _put_back(child, long_strings);
    }
}

} // namespace

std::optional<Json> parse_json(std::string_view text)
{
    // The library skips a leading byte order mark silently; the wire and
    // our files do not allow one.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF
        && static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return std::nullopt;
    // The library takes a NUL byte for the end of the text and would accept
    // "{}\0garbage"; JSON allows no raw NUL anywhere, not even in strings.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    // The nesting guard runs before the library sees the text, in one
    // linear pass, so that a hostile "[[[[..." never reaches any recursion
    // and never builds a deep value that would have to be torn down again.
    if (!is_valid_utf8(text) || nesting_depth(text, MAX_JSON_DEPTH) > MAX_JSON_DEPTH)
        return std::nullopt;
    try {
        // Without exceptions the library returns a discarded value for any
        // malformed text, including unpaired surrogate escapes and numbers
        // that overflow a double.
        std::vector<std::string_view> long_strings;
        std::string reduced;
        if (text.size() >= LONG_STRING && text.find("\\u0000") == std::string_view::npos)
            reduced = _without_long_strings(text, long_strings);
        const std::string_view parsed = long_strings.empty() ? text : std::string_view(reduced);
        Json value = Json::parse(parsed.begin(), parsed.end(), nullptr, false);
        if (value.is_discarded())
            return std::nullopt;
        if (!long_strings.empty())
            _put_back(value, long_strings);
        return value;
    } catch (...) {
        return std::nullopt;   // out of memory
    }
}

} // namespace quorrin
