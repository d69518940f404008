#pragma once

// The typed forms of what members and the host exchange: an item of the
// conversation (ChatItem), an avatar description (Avatar), the state of a
// member's connection (ConnStatus) and how a group is entered (ConnMode).
// Each has one lenient reader, used wherever received or stored JSON comes
// in, and one writer that gives the bytes the wire and the files have
// always had.

#include "protocol/json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorrin {

// An avatar description: "mode" ("auto", "color", "image" or any other
// text), "color" ("#" and six hex digits) and "image" (Base64 PNG or
// empty). Values are kept as they came: a peer may send anything.
struct Avatar {
    Json mode = "auto";
    Json color = "#1565C0";
    Json image = "";

    // A value that is not an object gives the default description; a
    // missing key gives that field's default; values are taken unchanged.
    static Avatar from_json(const Json& value);
    // {"mode", "color", "image"} in this order.
    Json to_json() const;
    // Mode "image" with a non-empty picture.
    bool is_image() const;

    friend bool operator==(const Avatar&, const Avatar&) = default;
};

// One item of the conversation as a "message", a "system" notice or a row
// of a "joined" history brings it.
struct ChatItem {
    enum class Kind { text, picture, notice };

    Kind kind = Kind::text;
    std::string nickname;              // empty when absent or not text
    std::optional<std::string> text;   // absent when not text
    std::string image;                 // pictures only: the Base64 PNG, never empty
    std::string name;                  // pictures: the file name when it came as text
    Json cid;                          // the sender's member id as sent (null when absent)
    std::optional<double> ts;          // when it came as a number
    std::optional<std::int64_t> id;    // a history row's id, when an integer
    std::optional<Avatar> avatar;      // when the item carried an object

    // Reads any value: a "kind" or "type" of "system" is a notice; a "kind"
    // of "image" with a non-empty Base64 text is a picture; everything else
    // is a text. Fields of the wrong type read as absent.
    static ChatItem from_json(const Json& value);
    // The same, moving a picture's Base64 text out of `value` instead of
    // copying it; `value` keeps everything else.
    static ChatItem from_json(Json&& value);
    // A relayed "message" ("type", "cid", "nickname", "kind", "text" or
    // "image" and "name", "ts", "avatar") or a "system" notice ("type",
    // "text", "ts"), in the order the host writes them.
    Json to_json() const;

    bool is_notice() const { return kind == Kind::notice; }
    bool is_picture() const { return kind == Kind::picture; }
    // (member id, time stamp), which identifies a stored message; nullopt
    // for notices and for items without both as numbers.
    std::optional<std::pair<double, double>> key() const;

    friend bool operator==(const ChatItem&, const ChatItem&) = default;
};

// A history's items, shared by whoever still needs them (the window, while
// its pictures are decoded).
using SharedChatItems = std::shared_ptr<const std::vector<ChatItem>>;

// The items of a "joined" history, in order.
std::vector<ChatItem> chat_items_from_json(const Json& rows);
// The same, moving the pictures' texts out of `rows` (ChatItem::from_json).
std::vector<ChatItem> chat_items_from_json(Json&& rows);

// A member's connection as its client reports it. The words are those the
// client has always reported ("connecting", "connected", "disconnected").
enum class ConnStatus { connecting, connected, disconnected };
std::string_view to_word(ConnStatus status);
std::optional<ConnStatus> conn_status_from_word(std::string_view word);

// How the user is in a group: hosting it, or joined to another's. Stored
// in the session file and handed on by the start dialog as "host" and
// "client"; nullopt for any other word, which an older or edited session
// file may hold.
enum class ConnMode { host, join };
std::string_view to_word(ConnMode mode);
std::optional<ConnMode> conn_mode_from_word(std::string_view word);

} // namespace quorrin
