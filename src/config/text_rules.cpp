#include "config/text_rules.h"

namespace quorrin {

bool is_trim_char(char32_t c)
{
    // The White_Space property, listed exactly: QChar::isSpace also takes
    // U+001C..U+001F but misses nothing else, so the set is spelled out to
    // keep it independent of the toolkit's tables.
    switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x001C: case 0x001D: case 0x001E: case 0x001F:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

QString trim_text(const QString& text)
{
    // Every trim character lies in the BMP, so checking UTF-16 units is
    // exact: a surrogate is never one of them.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_trim_char(text.at(begin).unicode()))
        ++begin;
    while (end > begin && is_trim_char(text.at(end - 1).unicode()))
        --end;
    if (begin == 0 && end == text.size())
        return text;
    return text.mid(begin, end - begin);
}

std::string trim_text(std::string_view utf8)
{
    const QString trimmed = trim_text(QString::fromUtf8(utf8.data(), qsizetype(utf8.size())));
    return trimmed.toStdString();
}

QString cut_chars(const QString& text, qsizetype n)
{
    qsizetype units = 0;
    for (qsizetype points = 0; points < n && units < text.size(); ++points) {
        const bool pair = text.at(units).isHighSurrogate() && units + 1 < text.size()
                && text.at(units + 1).isLowSurrogate();
        units += pair ? 2 : 1;
    }
    return units >= text.size() ? text : text.left(units);
}

std::string cut_chars(std::string_view utf8, qsizetype n)
{
    // Counts UTF-8 lead bytes; the input is valid UTF-8 (the reader
    // refuses anything else), so each lead byte starts one code point.
    if (n <= 0)
        return {};
    std::size_t pos = 0;
    for (qsizetype points = 0; pos < utf8.size(); ++pos) {
        const auto byte = static_cast<unsigned char>(utf8[pos]);
        if ((byte & 0xC0) != 0x80) {
            if (points == n)
                break;
            ++points;
        }
    }
    return std::string(utf8.substr(0, pos));
}

} // namespace quorrin
