/*
 * Tries the occurrences of "@" plus the nickname in turn until one passes three tests: no word
 * runs into the "@", none runs on past the name, and no longer listed nickname fits there.
 */
#include "config/mentions.h"

#include <QChar>

namespace quorrin {

namespace {

bool _unspaced_script(char32_t c)
{
    switch (QChar::script(c)) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Hangul:
    case QChar::Script_Bopomofo:
    case QChar::Script_Thai:
    case QChar::Script_Lao:
    case QChar::Script_Khmer:
    case QChar::Script_Myanmar:
        return true;
    default:
        return false;
    }
}

char32_t _code_point_at(const QString& text, qsizetype i)
{
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
        return QChar::surrogateToUcs4(c, text.at(i + 1));
    return c.unicode();
}

// Needs i >= 1. A surrogate without its partner comes back as it is; being neither letter, number
// nor mark, it ends a word.
char32_t _code_point_before(const QString& text, qsizetype i)
{
    const QChar c = text.at(i - 1);
    if (c.isLowSurrogate() && i >= 2 && text.at(i - 2).isHighSurrogate())
        return QChar::surrogateToUcs4(text.at(i - 2), c);
    return c.unicode();
}

} // namespace

bool continues_word(char32_t c)
{
    // Unicode counts "_" as punctuation, so the letter test below would let it end a name.
    if (c == U'_')
        return true;
    if (!QChar::isLetterOrNumber(c) && !QChar::isMark(c))
        return false;
    return !_unspaced_script(c);
}

bool mentions(const QString& text, const QString& nickname, const QStringList& others)
{
    // An empty name would leave a bare "@" to search for.
    if (nickname.isEmpty())
        return false;
    const QString needle = QLatin1Char('@') + nickname;
    for (qsizetype at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + 1)) {
        if (at > 0 && continues_word(_code_point_before(text, at)))
            continue;
        const qsizetype end = at + needle.size();
        if (end < text.size() && continues_word(_code_point_at(text, end)))
            continue;
        // In "@Ann Lee" the space lets "Ann" pass the test above, but with "Ann Lee" among the
        // others this occurrence is not Ann's.
        bool longer_other = false;
        for (const QString& other : others) {
            if (other.size() > nickname.size() && other.startsWith(nickname)
                && QStringView(text).mid(at + 1).startsWith(other)) {
                longer_other = true;
                break;
            }
        }
        if (!longer_other)
            return true;
    }
    return false;
}

} // namespace quorrin
