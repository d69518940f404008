#pragma once

// The program's text rules: trimming and cutting to a number of characters.
// Every part of the program (server, client, dialogs, chat window) trims
// and cuts through these functions so that they all agree.

#include <QString>

#include <string>
#include <string_view>

namespace quorrin {

// True for the characters that trimming removes: those with the Unicode
// White_Space property, plus the separators U+001C..U+001F.
bool is_trim_char(char32_t c);

// Removes trim characters from both ends; inner characters stay.
QString trim_text(const QString& text);
std::string trim_text(std::string_view utf8);

// The first `n` code points of `text` (a character outside the Basic
// Multilingual Plane counts once and is never split), or the whole text.
QString cut_chars(const QString& text, qsizetype n);
std::string cut_chars(std::string_view utf8, qsizetype n);

} // namespace quorrin
