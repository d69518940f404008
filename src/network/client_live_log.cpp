#include "network/client_live_log.h"

#include <utility>

namespace quorrin {

namespace {

// Most rows gathered before they are written: one commit's worth that
// still keeps a burst of pictures from piling up in memory.
constexpr std::size_t MAX_ROWS = 256;
constexpr std::size_t MAX_BYTES = std::size_t(8) << 20;

std::size_t text_bytes(const Json& value)
{
    return value.is_string() ? value.get_ref<const std::string&>().size() : 0;
}

} // namespace

void LiveLogRows::add(NewRow row)
{
    _bytes += text_bytes(row.text) + text_bytes(row.image) + text_bytes(row.nickname);
    _rows.push_back(std::move(row));
}

bool LiveLogRows::full() const
{
    return _rows.size() >= MAX_ROWS || _bytes >= MAX_BYTES;
}

std::vector<NewRow> LiveLogRows::take()
{
    std::vector<NewRow> rows = std::move(_rows);
    _rows.clear();
    _bytes = 0;
    return rows;
}

} // namespace quorrin
