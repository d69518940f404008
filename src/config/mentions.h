#pragma once

// Mentions: a text mentions a member when it holds "@" followed by the
// member's nickname, standing as a word of its own.
//
// Where the name ends: the character after it must not go on a word of a
// script written with spaces between words (a letter, digit, mark or "_"
// of Latin, Cyrillic, ...): "@Ann" does not mention "Anna" in "@Anna",
// nor "Ann" in "@Annabel". Chinese, Japanese and Korean characters do end
// it, since those texts carry no spaces: "@小明你好" mentions 小明. The
// same rule before "@" keeps an address like "bob@Ann.example" from
// counting. When another member's nickname also stands there and is
// longer ("@小明明" with 小明明 in the group), the mention is theirs.
// Nicknames are compared exactly, case included.

#include <QString>
#include <QStringList>

namespace quorrin {

// `others`: the nicknames of the group's other members (may be empty, for
// a host that sends no member list).
bool mentions(const QString& text, const QString& nickname, const QStringList& others = {});

// True when `c` goes on a word of a script written with spaces.
bool continues_word(char32_t c);

} // namespace quorrin
