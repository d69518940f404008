#include "network/server_older_history.h"

#include "config/constants.h"
#include "network/history_frame.h"
#include "protocol/frame.h"
#include "protocol/member_messages.h"

#include <memory>
#include <vector>

namespace quorrin {

SharedPieces older_history_frame(ChatDB& db, const std::string& room, std::int64_t before_id)
{
    // Stored bytes never exceed a row's text, so this fetches every row
    // whose text could still fit into one frame, and no more.
    std::optional<Json> rows = db.before(room, before_id, HISTORY_LIMIT, MAX_FRAME);
    if (!rows || !rows->is_array())
        return nullptr;
    std::vector<SharedFrame> texts;
    texts.reserve(rows->size());
    for (Json& row : *rows) {
        texts.push_back(std::make_shared<const std::string>(history_row_line(row)));
        row = nullptr;   // a row of pictures is held once, as its text
    }
    return frame_with_rows(Json {{"type", T_HISTORY}, {"before", before_id}, {"history", Json::array()}}, texts,
                           "}");
}

} // namespace quorrin
