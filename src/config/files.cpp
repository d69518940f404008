#include "config/files.h"

#include "config/whole_file.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <string>

namespace quorrin {

namespace {

// Most file systems (ext4, NTFS, APFS) allow 255 bytes, or fewer UTF-16
// units, per name; UTF-8 bytes never count fewer than UTF-16 units.
constexpr qsizetype MAX_FILE_NAME_BYTES = 255;
// Hex digits of the SHA-256 that tells apart long keys sharing a prefix.
constexpr qsizetype DIGEST_HEX_CHARS = 12;

QString _compute_base_dir()
{
    // The program sets the application name "Quorrin" (and no organisation),
    // which makes AppDataLocation ".../Quorrin". The headless host and the
    // tests run under other names; they still share the program's folder.
    QString dir;
#ifdef Q_OS_WIN
    // %APPDATA%\Quorrin for every program of the package, whatever its
    // application name: the roaming folder that AppDataLocation gives the
    // program itself.
    const QString roaming = qEnvironmentVariable("APPDATA");
    if (!roaming.isEmpty())
        dir = QDir::fromNativeSeparators(roaming) + QStringLiteral("/Quorrin");
    else
#endif
    if (QCoreApplication::applicationName() == QLatin1String("Quorrin")
        && QCoreApplication::organizationName().isEmpty()) {
        dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    } else {
        dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                + QStringLiteral("/Quorrin");
    }
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir;
}

// The whole file, or nullopt when it does not exist or cannot be read.
std::optional<QByteArray> _read_file(const QString& path)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

// A JSON object read from `path`, or nullopt when the file is missing or
// is not UTF-8 JSON text holding an object.
std::optional<Json> _load_object(const QString& path)
{
    std::optional<QByteArray> bytes = _read_file(path);
    if (!bytes)
        return std::nullopt;
    std::string_view text(bytes->constData(), std::size_t(bytes->size()));
    // Editors on Windows like to put a byte order mark in front; the
    // program never writes one, but a hand-edited file should still load.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    std::optional<Json> value = parse_json(text);
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

bool _save_object(const QString& path, const Json& value, QString* error)
{
    auto fail = [&](const QString& reason) {
        if (error)
            *error = QStringLiteral("无法保存 %1：%2").arg(QFileInfo(path).fileName(), reason);
        return false;
    };
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir))
        return fail(QStringLiteral("无法创建目录 %1").arg(QDir::toNativeSeparators(dir)));

    QString reason;
    if (!write_whole_file(path, to_indented(value, line_separator()), &reason))
        return fail(reason);
    return true;
}

bool _is_kept_in_file_name(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

// Letters and numbers stay, every other code point becomes one "_". A
// lone surrogate is a code point of its own (category Cs) and becomes "_".
QString _safe_key(const QString& key)
{
    QString safe;
    safe.reserve(key.size());
    for (qsizetype i = 0; i < key.size(); ++i) {
        const QChar unit = key.at(i);
        if (unit.isHighSurrogate() && i + 1 < key.size() && key.at(i + 1).isLowSurrogate()) {
            const char32_t c = QChar::surrogateToUcs4(unit, key.at(i + 1));
            if (_is_kept_in_file_name(c)) {
                safe += unit;
                safe += key.at(i + 1);
            } else {
                safe += QLatin1Char('_');
            }
            ++i;
        } else {
            safe += _is_kept_in_file_name(unit.unicode()) ? unit : QLatin1Char('_');
        }
    }
    return safe;
}

// The longest prefix of `text` whose UTF-8 form fits `max_bytes`, never
// splitting a code point.
QString _cut_to_utf8_bytes(const QString& text, qsizetype max_bytes)
{
    qsizetype bytes = 0;
    qsizetype units = 0;
    while (units < text.size()) {
        const bool pair = text.at(units).isHighSurrogate() && units + 1 < text.size()
                && text.at(units + 1).isLowSurrogate();
        const char16_t u = text.at(units).unicode();
        const qsizetype size = pair ? 4 : (u < 0x80 ? 1 : (u < 0x800 ? 2 : 3));
        if (bytes + size > max_bytes)
            break;
        bytes += size;
        units += pair ? 2 : 1;
    }
    return text.left(units);
}

} // namespace

QString base_dir()
{
    // Fixed at first use, so a later change of the environment cannot move
    // the files while the program runs.
    static const QString dir = _compute_base_dir();
    return dir;
}

QString profile_path()
{
    return base_dir() + QStringLiteral("profile.json");
}

QString session_path()
{
    return base_dir() + QStringLiteral("session.json");
}

Json default_profile()
{
    Json profile = Json::object();
    profile["nickname"] = "";
    profile["avatar"] = default_avatar();
    profile["settings"] = Json{{"sound", true}, {"auto_scroll", true}};
    return profile;
}

Json load_profile()
{
    std::optional<Json> profile = _load_object(profile_path());
    if (!profile)
        return default_profile();
    if (!profile->contains("avatar"))
        (*profile)["avatar"] = default_avatar();
    if (!profile->contains("settings"))
        (*profile)["settings"] = Json{{"sound", true}, {"auto_scroll", true}};
    return *std::move(profile);
}

Json load_session()
{
    std::optional<Json> session = _load_object(session_path());
    return session ? *std::move(session) : Json::object();
}

bool save_profile(const Json& profile, QString* error)
{
    return _save_object(profile_path(), profile, error);
}

bool save_session(const Json& session, QString* error)
{
    return _save_object(session_path(), session, error);
}

bool clear_session(QString* error)
{
    QFile file(session_path());
    if (!file.exists())
        return true;
    if (file.remove())
        return true;
    if (error)
        *error = QStringLiteral("无法删除 session.json：%1").arg(file.errorString());
    return false;
}

std::optional<QString> app_data_dir(QString* error)
{
    const QString dir = base_dir() + QStringLiteral("data");
    if (QFileInfo(dir).isDir() || QDir().mkpath(dir))
        return dir;
    if (error)
        *error = QStringLiteral("无法创建数据目录 %1").arg(QDir::toNativeSeparators(dir));
    return std::nullopt;
}

QString chat_db_file_name(const QString& room_key)
{
    const QString key = room_key.isEmpty() ? QStringLiteral("default") : room_key;
    const QString safe = _safe_key(key);
    const QString prefix = QStringLiteral("chatlog_");
    const QString suffix = QStringLiteral(".db");
    const qsizetype fixed_bytes = prefix.size() + suffix.size();
    if (fixed_bytes + safe.toUtf8().size() <= MAX_FILE_NAME_BYTES)
        return prefix + safe + suffix;

    // Too long for the file system: keep a prefix and tell keys apart by a
    // digest of the whole safe key, so that long keys follow the same rule
    // as short ones (keys differing only in replaced characters share a
    // file) and distinct long keys keep distinct files.
    const QByteArray digest = QCryptographicHash::hash(safe.toUtf8(), QCryptographicHash::Sha256)
                                      .toHex()
                                      .left(DIGEST_HEX_CHARS);
    const qsizetype budget = MAX_FILE_NAME_BYTES - fixed_bytes - 1 - DIGEST_HEX_CHARS;
    return prefix + _cut_to_utf8_bytes(safe, budget) + QLatin1Char('_')
            + QString::fromLatin1(digest) + suffix;
}

std::optional<QString> chat_db_path(const QString& room_key, QString* error)
{
    std::optional<QString> dir = app_data_dir(error);
    if (!dir)
        return std::nullopt;
    return *dir + QLatin1Char('/') + chat_db_file_name(room_key);
}

QString joined_db_file_name(const QString& address)
{
    const QString name = chat_db_file_name(address);
    // Case folding as Windows and macOS compare names ("HOST", and also
    // "hoſt", whose long s folds to "s").
    const auto same = [&name](const char* key) {
        return name.compare(chat_db_file_name(QLatin1String(key)), Qt::CaseInsensitive) == 0;
    };
    if (!same("host") && !same("host_self"))
        return name;
    // Only letters, numbers and "_" come out of a room key, so the dot
    // keeps this name apart from every chat_db_file_name.
    return QStringLiteral("chatlog_") + _safe_key(address) + QStringLiteral(".member.db");
}

std::optional<QString> joined_db_path(const QString& address, QString* error)
{
    std::optional<QString> dir = app_data_dir(error);
    if (!dir)
        return std::nullopt;
    return *dir + QLatin1Char('/') + joined_db_file_name(address);
}

bool profile_setting(const Json& profile, std::string_view key)
{
    return profile_setting(profile, key, true);
}

bool profile_setting(const Json& profile, std::string_view key, bool fallback)
{
    const Json* settings = find_member(profile, "settings");
    if (!settings || !settings->is_object())
        return fallback;
    const Json* value = find_member(*settings, key);
    return value ? is_truthy(value) : fallback;
}

} // namespace quorrin
