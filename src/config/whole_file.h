#pragma once

// Writing a local file whole, so that it is never seen half written.

#include <QString>

#include <string_view>

namespace quorrin {

// Writes `text` as the whole file at `path` through a temporary file that
// replaces the old one only once it is complete: a full disk or a crash
// mid-write leaves the previous file intact. The folder must exist. False
// on failure, with the system's reason in `reason`.
bool write_whole_file(const QString& path, std::string_view text, QString* reason = nullptr);

} // namespace quorrin
