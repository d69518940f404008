// The strict JSON reader against its rules applied one at a time: no byte
// order mark, no raw NUL, valid UTF-8, nesting within MAX_JSON_DEPTH, then
// the library on the text as it is. The reader crosses long strings many
// bytes at a time and sets them aside from the library; whatever the text,
// it must accept exactly what the rules accept and give the same value.
// Each input is also read inside a long string, where the quick steps run.

#include "fuzz_util.h"

#include "protocol/json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

using namespace quorrin;

namespace {

std::optional<Json> by_the_rules(const std::string& text)
{
    if (text.rfind("\xEF\xBB\xBF", 0) == 0 || text.find('\0') != std::string::npos || !is_valid_utf8(text)
        || nesting_depth(text, MAX_JSON_DEPTH) > MAX_JSON_DEPTH)
        return std::nullopt;
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

void compare(const std::string& text)
{
    const std::optional<Json> read = parse_json(text);
    const std::optional<Json> rules = by_the_rules(text);
    fuzz::check(read.has_value() == rules.has_value(), "accepted differently from the rules");
    if (read)
        fuzz::check(*read == *rules && to_line(*read) == to_line(*rules), "read a different value");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    compare(text);
    compare("{\"image\": \"" + std::string(300, 'Q') + text + std::string(40, 'Q') + "\", \"n\": [1]}");
    return 0;
}
