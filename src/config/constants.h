#pragma once

// Tunable constants, message kinds and the colour palette shared by the
// whole program.

#include <cstdint>
#include <string_view>

namespace quorrin {

inline constexpr int DEFAULT_PORT = 9527;
inline constexpr std::string_view DEFAULT_ROOM = "default";
inline constexpr std::string_view VERSION = "1.5.4";
inline constexpr int HISTORY_LIMIT = 200;
inline constexpr double RECONNECT_INTERVAL = 3.0;   // seconds
inline constexpr int MAX_IMAGE_DIM = 1280;           // pixels, longest side of a picture sent by 1.5 and earlier
// A picture is sent with at most MAX_IMAGE_AREA pixels (1280 x 1280 worth)
// and at most MAX_IMAGE_SIDE on its long side, so that a tall screenshot
// keeps a readable width.
inline constexpr std::int64_t MAX_IMAGE_AREA = std::int64_t(MAX_IMAGE_DIM) * MAX_IMAGE_DIM;
inline constexpr int MAX_IMAGE_SIDE = 4096;
inline constexpr std::int64_t MAX_IMAGE_BYTES = 4194304;   // largest PNG that may be sent
inline constexpr int MAX_NICKNAME_CHARS = 24;
inline constexpr int MAX_IMAGE_NAME_CHARS = 64;

// The product's web site, shown and linked on the about page.
inline constexpr std::string_view WEBSITE_URL = "https://quorrin.app";

namespace palette {
inline constexpr std::string_view PRIMARY = "#1565C0";
inline constexpr std::string_view PRIMARY_LIGHT = "#1E88E5";
inline constexpr std::string_view BG = "#F5F7FA";
inline constexpr std::string_view SURFACE = "#FFFFFF";
inline constexpr std::string_view TEXT = "#1F2937";
inline constexpr std::string_view TEXT_MUTED = "#6B7280";
inline constexpr std::string_view ONLINE = "#10B981";
inline constexpr std::string_view OFFLINE = "#9CA3AF";
inline constexpr std::string_view DANGER = "#EF4444";
} // namespace palette

} // namespace quorrin
