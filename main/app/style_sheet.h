#pragma once

// The application-wide style sheet: fonts, colours, borders and shapes of
// every screen. Widgets take part by type or by object name ("primary-btn",
// "nav-item", ...); the "seg" buttons also by their dynamic property
// "active", after which they must be re-polished.

#include <QString>

namespace quorrin {

// The sheet text, built once from the palette on first use; main hands it
// to the application before any window exists.
const QString& app_style_sheet();

} // namespace quorrin
