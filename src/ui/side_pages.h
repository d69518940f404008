#pragma once

// The chat window's simple side pages: the AI placeholder and the about
// page, and the section titles of the settings page.

#include <QString>

class QLabel;
class QWidget;

namespace quorrin {

QWidget* _build_ai_page(QWidget* parent);
QWidget* _build_about_page(QWidget* parent);
QLabel* _section_title(const QString& text, QWidget* parent);

} // namespace quorrin
