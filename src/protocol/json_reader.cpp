// The strict reader: the checks the library does not make (UTF-8, NUL,
// nesting, a byte order mark), and long strings read past the library.

#include "protocol/json.h"

#include "platform/parallel_for.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// The length of the UTF-8 sequence of a character above ASCII that starts
// at p, or 0 when it is not one RFC 3629 allows (no overlong forms, no
// encoded surrogates, nothing above U+10FFFF).
int _utf8_length(const unsigned char* p, const unsigned char* end)
{
    const unsigned char c = *p;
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
        return 0;
    }
    if (end - p <= extra)
        return 0;
    if (p[1] < lo || p[1] > hi)
        return 0;
    for (int i = 2; i <= extra; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return extra + 1;
}

} // namespace

bool is_valid_utf8(std::string_view text)
{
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
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const int length = _utf8_length(p, end);
        if (length == 0)
            return false;
        p += length;
    }
    return true;
}

namespace {

// Strings at least this long are set aside before the library parses the
// rest: its reader copies a string one character at a time, which for the
// Base64 pictures of a history is most of the time spent parsing it.
inline constexpr std::size_t LONG_STRING = 256;

// A stand-in for the set-aside string number n. No string of the text can
// start with a NUL: raw NUL bytes are refused, and a text with a \u0000
// escape is read as it is.
void _append_stand_in(std::string& out, std::size_t n)
{
    out += "\"\\u0000";
    out += std::to_string(n);
    out += '"';
}

// The first byte at or after p that a string's quick step cannot cross: a
// quote, a backslash, a control character or a byte above ASCII; end when
// there is none. A picture's Base64 is most of a history, so its runs go
// sixteen bytes at a time where the processor can (eight elsewhere).
const char* _string_stop(const char* p, const char* end)
{
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    for (; end - p >= 16; p += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // min(x, 0x1F) == x exactly for the bytes up to 0x1F; the sign
        // bits are the bytes above ASCII.
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)),
                                         _mm_cmpeq_epi8(_mm_min_epu8(x, last_control), x));
        const auto mask = unsigned(_mm_movemask_epi8(hit)) | unsigned(_mm_movemask_epi8(x));
        if (mask != 0)
            return p + std::countr_zero(mask);
    }
#else
    constexpr std::uint64_t ONES = 0x0101010101010101ull;
    constexpr std::uint64_t HIGH = 0x8080808080808080ull;
    const auto has_zero_byte = [](std::uint64_t v) { return (v - ONES) & ~v & HIGH; };
    for (; end - p >= 8; p += 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        // Non-zero when some byte is one of the four kinds; the byte loop
        // below then finds which.
        if (has_zero_byte(word ^ (ONES * '"')) | has_zero_byte(word ^ (ONES * '\\'))
            | ((word - ONES * 0x20) & ~word & HIGH) | (word & HIGH))
            break;
    }
#endif
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
            return p;
    }
    return end;
}

// What one pass over a text finds before the library reads it.
struct Scanned {
    // The checks the library does not make failed: a raw NUL, invalid
    // UTF-8, or nesting deeper than MAX_JSON_DEPTH.
    bool refused = false;
    // A \u0000 escape: a string of the text may then start with a NUL, as
    // the stand-ins do, so the text is read as it is.
    bool nul_escape = false;
    // The long string values without escapes or controls, in order, and
    // the text with a stand-in in place of each. Object names stay.
    std::vector<std::string_view> long_strings;
    std::string reduced;
};

// One linear pass: every check the library does not make, and the long
// strings it would copy one character at a time set aside. The text keeps
// its tokens, so the library accepts or refuses the reduced text exactly
// as it would the original.
Scanned _scan(std::string_view text)
{
    const auto refuse = [] {
        Scanned refused;
        refused.refused = true;
        return refused;
    };
    Scanned out;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const auto* const uend = reinterpret_cast<const unsigned char*>(end);
    const char* copied = begin;   // text before this is in `reduced`
    int depth = 0;
    const char* p = begin;
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c != '"') {
            // Outside strings only ASCII makes a token; anything else is
            // refused here as the library would refuse it.
            if (c == '[' || c == '{') {
                // A hostile "[[[[..." never reaches any recursion.
                if (++depth > MAX_JSON_DEPTH)
                    return refuse();
            } else if (c == ']' || c == '}') {
                --depth;   // unbalanced text is refused by the library
            } else if (c == 0 || c >= 0x80) {
                return refuse();
            }
            ++p;
            continue;
        }
        const char* const open = p;
        bool plain = true;   // no escape and no control character
        const char* q = p + 1;
        while ((q = _string_stop(q, end)) != end && *q != '"') {
            const auto* u = reinterpret_cast<const unsigned char*>(q);
            if (*u == '\\') {
                plain = false;
                if (end - q < 2) {
                    q = end;
                    break;
                }
                // No escape starts with a byte above ASCII, and a raw NUL
                // is refused wherever it is.
                if (u[1] == 0 || u[1] >= 0x80)
                    return refuse();
                if (end - q >= 6 && std::memcmp(q, "\\u0000", 6) == 0)
                    out.nul_escape = true;
                q += 2;   // past the escaped character, which may be a quote
            } else if (*u >= 0x80) {
                const int length = _utf8_length(u, uend);
                if (length == 0)
                    return refuse();
                q += length;
            } else {
                if (*u == 0)
                    return refuse();
                plain = false;   // the library refuses the text for it
                ++q;
            }
        }
        if (q == end)
            break;   // unterminated: the library refuses it
        const char* const close = q;
        const char* after = close + 1;
        while (after < end && (*after == ' ' || *after == '\t' || *after == '\n' || *after == '\r'))
            ++after;
        const bool is_name = after < end && *after == ':';
        if (plain && !is_name && std::size_t(close - open - 1) >= LONG_STRING) {
            if (out.long_strings.empty())
                out.reduced.reserve(text.size() / 16);
            out.reduced.append(copied, open);
            _append_stand_in(out.reduced, out.long_strings.size());
            out.long_strings.emplace_back(open + 1, std::size_t(close - open - 1));
            copied = close + 1;
        }
        p = close + 1;
    }
    if (!out.long_strings.empty())
        out.reduced.append(copied, end);
    return out;
}

// The strings of `value` that stand in for set-aside ones, each with the
// number of the string it stands for.
void _stand_ins(Json& value, std::size_t count, std::vector<std::pair<std::string*, std::size_t>>& out)
{
    if (value.is_string()) {
        std::string& s = value.get_ref<std::string&>();
        if (s.empty() || s[0] != '\0')
            return;
        std::size_t n = count;
        std::from_chars(s.data() + 1, s.data() + s.size(), n);
        if (n < count)
            out.emplace_back(&s, n);
    } else if (value.is_structured()) {
        for (Json& child : value)
            _stand_ins(child, count, out);
    }
}

// Copying the set-aside strings back writes memory fresh from the system,
// page by page, and for a history of pictures that costs more than the
// rest of the parse together: past this many bytes a few threads copy at
// once.
inline constexpr std::size_t SHARED_COPY_BYTES = std::size_t(4) << 20;
inline constexpr std::size_t COPY_THREADS = 4;

void _put_back(Json& value, const std::vector<std::string_view>& long_strings)
{
    std::vector<std::pair<std::string*, std::size_t>> places;
    _stand_ins(value, long_strings.size(), places);
    std::size_t bytes = 0;
    for (const auto& place : places)
        bytes += long_strings[place.second].size();
    // Each string is written by one thread only.
    const auto copy = [&](std::size_t k) { places[k].first->assign(long_strings[places[k].second]); };
    if (bytes < SHARED_COPY_BYTES) {
        for (std::size_t k = 0; k < places.size(); ++k)
            copy(k);
        return;
    }
    platform::parallel_for(places.size(), COPY_THREADS, copy);
}

} // namespace

std::optional<Json> parse_json(std::string_view text)
{
    // The library skips a leading byte order mark silently; the wire and
    // our files do not allow one.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF
        && static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return std::nullopt;
    try {
        // The library takes a NUL byte for the end of the text and would
        // accept "{}\0garbage"; JSON allows no raw NUL anywhere, not even
        // in strings. The scan refuses it, with invalid UTF-8 and nesting
        // past the limit, before the library sees the text.
        const Scanned scan = _scan(text);
        if (scan.refused)
            return std::nullopt;
        const bool reduced = !scan.long_strings.empty() && !scan.nul_escape;
        const std::string_view parsed = reduced ? std::string_view(scan.reduced) : text;
        // Without exceptions the library returns a discarded value for any
        // malformed text, including unpaired surrogate escapes and numbers
        // that overflow a double.
        Json value = Json::parse(parsed.begin(), parsed.end(), nullptr, false);
        if (value.is_discarded())
            return std::nullopt;
        if (reduced)
            _put_back(value, scan.long_strings);
        return value;
    } catch (...) {
        return std::nullopt;   // out of memory
    }
}

} // namespace quorrin
