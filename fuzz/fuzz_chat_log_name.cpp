// Chat log file name of any room key. The key is read as UTF-8 text and,
// separately, as raw UTF-16 (lone surrogates included). Whatever it is, the
// name must be usable as one file name in the data folder: non-empty, at
// most 255 bytes of UTF-8, valid UTF-16, no separator or NUL, and the same
// every time. A key whose plain form fits must give exactly "chatlog_" +
// its letters and numbers (every other code point "_") + ".db".

#include "fuzz_util.h"

#include "config/files.h"

#include <QChar>
#include <QString>
#include <QStringView>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace quorrin;

namespace {

bool kept(char32_t c)
{
    const auto cat = QChar::category(c);
    return cat == QChar::Letter_Uppercase || cat == QChar::Letter_Lowercase
            || cat == QChar::Letter_Titlecase || cat == QChar::Letter_Modifier
            || cat == QChar::Letter_Other || cat == QChar::Number_DecimalDigit
            || cat == QChar::Number_Letter || cat == QChar::Number_Other;
}

// The rule written out once more, code point by code point.
QString plain_name(const QString& key)
{
    const QString k = key.isEmpty() ? QStringLiteral("default") : key;
    QString out = QStringLiteral("chatlog_");
    const char16_t* u = reinterpret_cast<const char16_t*>(k.utf16());
    const qsizetype n = k.size();
    for (qsizetype i = 0; i < n;) {
        if (QChar::isHighSurrogate(u[i]) && i + 1 < n && QChar::isLowSurrogate(u[i + 1])) {
            const char32_t c = QChar::surrogateToUcs4(u[i], u[i + 1]);
            if (kept(c))
                out += QStringView(u + i, 2);
            else
                out += QLatin1Char('_');
            i += 2;
        } else {
            out += kept(u[i]) ? QChar(u[i]) : QChar(u'_');
            i += 1;
        }
    }
    return out + QStringLiteral(".db");
}

void check_name(const QString& key)
{
    const QString name = chat_db_file_name(key);
    fuzz::check(!name.isEmpty(), "empty file name");
    fuzz::check(QStringView(name).isValidUtf16(), "file name is not valid UTF-16");
    fuzz::check(name.toUtf8().size() <= 255, "file name longer than 255 bytes");
    fuzz::check(!name.contains(QLatin1Char('/')), "file name holds '/'");
    fuzz::check(!name.contains(QLatin1Char('\\')), "file name holds '\\'");
    fuzz::check(!name.contains(QChar(u'\0')), "file name holds NUL");
    fuzz::check(name.startsWith(QLatin1String("chatlog_")) && name.endsWith(QLatin1String(".db")),
                "file name lost its prefix or suffix");
    fuzz::check(name == chat_db_file_name(key), "file name differs between two calls");
    const QString plain = plain_name(key);
    if (plain.toUtf8().size() <= 255)
        fuzz::check(name == plain, "a short key does not follow the naming rule");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    check_name(QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)));

    std::vector<char16_t> units(size / 2);
    if (!units.empty())
        std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
    check_name(QString(reinterpret_cast<const QChar*>(units.data()), qsizetype(units.size())));
    return 0;
}
