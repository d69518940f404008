#pragma once

// Message types added after the first seven. Peers that do not know them
// ignore them, as they ignore every unknown type.
//
//   server to members:  {"type": "members", "members": [{"cid": 1, "nickname": "小明", "avatar": {...}}, ...]}
//                       everyone connected and joined, in order of arrival
//   member to server:   {"type": "nickname", "nickname": "小红"}
//                       a new nickname, settled like the one in "join"
//   member to server:   {"type": "history", "before": 451}
//                       the rows before the member's oldest one (its id)
//   server to member:   {"type": "history", "before": 451, "history": [rows oldest first]}
//                       at most HISTORY_LIMIT rows, in one frame as "joined" carries them

#include <cstddef>
#include <string_view>

namespace quorrin {

inline constexpr std::string_view T_MEMBERS = "members";
inline constexpr std::string_view T_NICKNAME = "nickname";
inline constexpr std::string_view T_HISTORY = "history";

// Longest member list a member accepts; the server sends no more.
inline constexpr std::size_t MAX_MEMBER_LIST = 10000;

} // namespace quorrin
