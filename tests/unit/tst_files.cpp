// Profile and session files, the data folder and chat log file names.

#include "config/constants.h"
#include "config/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorrin;

namespace {

// A file that cannot be opened gives an empty array, the same result as an empty file.
QByteArray read_bytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// The parent folder is made first because init() removes the base folder before each test. The
// file is opened without the Text flag, so the bytes reach the disk unchanged on every platform. A
// failing check returns from this helper only, and the calling test goes on.
void write_bytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// The names come in the order the object holds them, so tests can check the order of members as
// well as their presence.
QStringList member_names(const Json& object)
{
    QStringList names;
    for (const auto& [key, value] : object.items())
        names << QString::fromStdString(key);
    return names;
}

// The file format uses the platform's line separator.
QByteArray with_eol(QByteArray text)
{
#ifdef Q_OS_WIN
    // The text must come in with bare line feeds; one that already had "\r\n" would end up with a
    // doubled carriage return.
    text.replace("\n", "\r\n");
#endif
    return text;
}

// The text is read up to its first NUL and must be UTF-8. Keys with a NUL or a lone surrogate are
// therefore built from QChar below.
QString u8(const char* text)
{
    return QString::fromUtf8(text);
}

} // namespace

class TestFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void base_dir_is_under_data_home();

    void missing_profile_reads_as_default();
    void default_profile_is_an_independent_copy();
    void unreadable_profile_reads_as_default_and_stays_data();
    void unreadable_profile_reads_as_default_and_stays();
    void profile_with_byte_order_mark_loads();
    void missing_members_are_added_after_stored_ones();
    void present_members_of_other_types_stay();
    void unknown_members_survive_a_save();
    void save_writes_the_exact_format();
    void save_creates_the_base_dir();
    void failed_save_is_reported_and_keeps_the_old_file();
    void sound_toggle_without_profile();

    void session_round_trip();
    void unreadable_session_is_empty_data();
    void unreadable_session_is_empty();
    void clear_session_removes_the_file();

    void file_names_data();
    void file_names();
    void names_are_valid_on_windows_data();
    void names_are_valid_on_windows();
    void long_room_keys_fit_and_stay_distinct_data();
    void long_room_keys_fit_and_stay_distinct();
    void joined_logs_never_share_this_copys_files_data();
    void joined_logs_never_share_this_copys_files();
    void chat_db_path_creates_the_data_dir_once();
    void blocked_data_dir_is_reported();

    void settings_data();
    void settings();

private:
    // Stands in for the user's data folder during the whole run and is deleted with its contents
    // when the test object goes away.
    QTemporaryDir _home;
};

// Runs once, before the first init(). That order matters because init() deletes the base folder
// with everything in it, so the folder must already lie inside the temporary one.
void TestFiles::initTestCase()
{
    // Before the first use of the base folder, which is fixed from then on.
    QVERIFY(_home.isValid());
    qputenv("XDG_DATA_HOME", QFile::encodeName(_home.path()));
#ifdef Q_OS_WIN
    qputenv("APPDATA", QFile::encodeName(_home.path()));
#endif
}

void TestFiles::init()
{
    // Removes the whole folder, so every test function and data row starts without profile,
    // session or data folder. Tests that need the folder have to create it, directly or through a
    // save.
    QDir(base_dir()).removeRecursively();
}

void TestFiles::base_dir_is_under_data_home()
{
    // The trailing slash is part of the value; the paths below are formed by appending a name to
    // it.
    QCOMPARE(base_dir(), _home.path() + QStringLiteral("/Quorrin/"));
    QCOMPARE(profile_path(), base_dir() + QStringLiteral("profile.json"));
    QCOMPARE(session_path(), base_dir() + QStringLiteral("session.json"));
    QVERIFY(!QFileInfo::exists(base_dir()));   // nothing created by asking
}

void TestFiles::missing_profile_reads_as_default()
{
    const Json profile = load_profile();
    QCOMPARE(member_names(profile), QStringList({"nickname", "avatar", "settings"}));
    QCOMPARE(profile, default_profile());
    QCOMPARE(profile["nickname"], Json(""));
    QCOMPARE(profile["avatar"], default_avatar());
    // The comparison is made on the serialised text, so it also fixes the order of the two
    // settings.
    QCOMPARE(to_line(profile["settings"]), std::string(R"({"sound": true, "auto_scroll": true})"));
    QVERIFY(!QFileInfo::exists(profile_path()));
}

void TestFiles::default_profile_is_an_independent_copy()
{
    // The changes go into nested objects, because a copy that shared its inner parts with the
    // defaults would pass a test that only changed the top level.
    Json first = load_profile();
    first["settings"]["sound"] = false;
    first["avatar"]["mode"] = "color";
    const Json second = load_profile();
    QCOMPARE(second["settings"]["sound"], Json(true));
    QCOMPARE(second["avatar"]["mode"], Json("auto"));
}

// Three kinds of content must all fall back to the default: nothing at all, valid JSON that is no
// object, and bytes that do not parse.
void TestFiles::unreadable_profile_reads_as_default_and_stays_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("blank") << QByteArray(" \n ");
    QTest::newRow("array") << QByteArray(R"([{"nickname": "a"}])");
    QTest::newRow("string") << QByteArray(R"("nickname")");
    QTest::newRow("null") << QByteArray("null");
    QTest::newRow("cut short") << QByteArray("{\n  \"nickname\": \"\xE5\xB0\x8F\xE6\x98\x8E\",\n  \"ava");
    // Ends after two of the three bytes of a character, as a write that broke off could leave it.
    QTest::newRow("cut in a character") << QByteArray("{\"nickname\": \"\xE5\xB0");
    QTest::newRow("not UTF-8") << QByteArray("{\"nickname\": \"\xFF\"}");
    // The byte F6 is "ö" in Latin-1 but cannot occur in UTF-8. The text must be refused as a
    // whole, not loaded with a replacement character.
    QTest::newRow("Latin-1") << QByteArray("{\"nickname\": \"J\xF6rg\"}");
    // A complete object followed by more text is refused too; the parser must not stop at the
    // closing brace.
    QTest::newRow("trailing garbage") << QByteArray(R"({"nickname": "a"} x)");
}

void TestFiles::unreadable_profile_reads_as_default_and_stays()
{
    QFETCH(QByteArray, bytes);
    write_bytes(profile_path(), bytes);
    QCOMPARE(load_profile(), default_profile());
    // Loading must not write the defaults back over a file it cannot read, so the bytes are still
    // there afterwards.
    QCOMPARE(read_bytes(profile_path()), bytes);
}

void TestFiles::profile_with_byte_order_mark_loads()
{
    // EF BB BF is the byte order mark in UTF-8. It has to be skipped before parsing, since it is
    // not part of the JSON text.
    write_bytes(profile_path(), QByteArray("\xEF\xBB\xBF{\"nickname\": \"x\"}"));
    QCOMPARE(load_profile()["nickname"], Json("x"));
}

void TestFiles::missing_members_are_added_after_stored_ones()
{
    write_bytes(profile_path(), QByteArray("{\"nickname\": \"\xE5\xB0\x8F\xE6\x98\x8E\"}"));
    Json profile = load_profile();
    QCOMPARE(member_names(profile), QStringList({"nickname", "avatar", "settings"}));
    QCOMPARE(profile["avatar"], default_avatar());
    QCOMPARE(profile_setting(profile, "sound"), true);
    QCOMPARE(profile_setting(profile, "auto_scroll"), true);

    // Stored members keep their place; added ones follow them.
    write_bytes(profile_path(), QByteArray(R"({"settings": {"sound": false}, "x": 1})"));
    profile = load_profile();
    // The missing avatar is added at the end, but the missing nickname is not added here, so code
    // that reads a loaded profile cannot count on that member.
    QCOMPARE(member_names(profile), QStringList({"settings", "x", "avatar"}));
    // Filling in stops at the top level: a stored settings object does not receive the missing
    // auto_scroll. Its default comes from profile_setting() when the value is read.
    QCOMPARE(member_names(profile["settings"]), QStringList({"sound"}));
}

// Only absence triggers a default. A member with an unexpected type, even null, counts as present
// and is kept, so readers of the profile must check types themselves.
void TestFiles::present_members_of_other_types_stay()
{
    write_bytes(profile_path(), QByteArray(R"({"avatar": 5, "settings": [], "nickname": null})"));
    const Json profile = load_profile();
    QCOMPARE(member_names(profile), QStringList({"avatar", "settings", "nickname"}));
    QCOMPARE(profile["avatar"], Json(5));
    QCOMPARE(profile["settings"], Json::array());
    QVERIFY(profile["nickname"].is_null());
    // A "settings" that is no object reads as an empty one: both true.
    QCOMPARE(profile_setting(profile, "sound"), true);
}

void TestFiles::unknown_members_survive_a_save()
{
    write_bytes(profile_path(), QByteArray(R"({"future": {"a": [1, 2]}, "nickname": "n"})"));
    Json profile = load_profile();
    // The stored file has no settings, so this changes the object that load_profile() added. The
    // save must write it along with the unknown member.
    profile["settings"]["auto_scroll"] = false;
    QVERIFY(save_profile(profile));
    const Json again = load_profile();
    QCOMPARE(member_names(again), QStringList({"future", "nickname", "avatar", "settings"}));
    QCOMPARE(again["future"], Json::parse(R"({"a": [1, 2]})"));
    QCOMPARE(profile_setting(again, "auto_scroll"), false);
}

// Pins the bytes on disk: two spaces of indent, members in their given order, characters beyond
// ASCII written as they are and no line break after the last brace.
void TestFiles::save_writes_the_exact_format()
{
    // The worked example: {"nickname": "小明"} loaded and saved again.
    write_bytes(profile_path(), QByteArray("{\"nickname\": \"\xE5\xB0\x8F\xE6\x98\x8E\"}"));
    QVERIFY(save_profile(load_profile()));
    QCOMPARE(read_bytes(profile_path()),
             with_eol("{\n"
                      "  \"nickname\": \"\xE5\xB0\x8F\xE6\x98\x8E\",\n"
                      "  \"avatar\": {\n"
                      "    \"mode\": \"auto\",\n"
                      "    \"color\": \"#1565C0\",\n"
                      "    \"image\": \"\"\n"
                      "  },\n"
                      "  \"settings\": {\n"
                      "    \"sound\": true,\n"
                      "    \"auto_scroll\": true\n"
                      "  }\n"
                      "}"));

    Json session = Json::object();
    session["in_group"] = true;
    session["mode"] = "client";
    // Holds a quote, a backslash, the control character 1 and a four-byte emoji. The first three
    // must be escaped in the file, while the emoji stays as raw UTF-8.
    session["nickname"] = "a\"b\\c\x01\xF0\x9F\x98\x80";
    session["host"] = "26.1.2.3";
    // The expected text below spells the port out as 9527, so a change of the constant has to be
    // made there too.
    session["port"] = DEFAULT_PORT;
    // Empty containers must stay on one line, as [] and {}, even though everything around them is
    // indented.
    session["list"] = Json::array();
    session["map"] = Json::object();
    QVERIFY(save_session(session));
    QCOMPARE(read_bytes(session_path()),
             with_eol("{\n"
                      "  \"in_group\": true,\n"
                      "  \"mode\": \"client\",\n"
                      "  \"nickname\": \"a\\\"b\\\\c\\u0001\xF0\x9F\x98\x80\",\n"
                      "  \"host\": \"26.1.2.3\",\n"
                      "  \"port\": 9527,\n"
                      "  \"list\": [],\n"
                      "  \"map\": {}\n"
                      "}"));
    QCOMPARE(load_session(), session);
}

void TestFiles::save_creates_the_base_dir()
{
    QVERIFY(!QFileInfo::exists(base_dir()));
    QString error;
    QVERIFY2(save_session(Json::object(), &error), qPrintable(error));
    // An empty object has no line break, so the expected bytes are the same on all platforms and
    // need no with_eol().
    QCOMPARE(read_bytes(session_path()), QByteArray("{}"));
    // Nothing but the file itself is left behind by the replacing write.
    QCOMPARE(QDir(base_dir()).entryList(QDir::Files | QDir::Hidden), QStringList({"session.json"}));
}

void TestFiles::failed_save_is_reported_and_keeps_the_old_file()
{
    // A directory in the place of the file: the save cannot replace it.
    QVERIFY(QDir().mkpath(profile_path()));
    QString error;
    QVERIFY(!save_profile(default_profile(), &error));
    QVERIFY(!error.isEmpty());
    // The message must be a single line.
    QVERIFY(!error.contains(QLatin1Char('\n')));
    QVERIFY(QFileInfo(profile_path()).isDir());
    // A directory at the profile's path is treated like an unreadable file: loading gives the
    // defaults and reports nothing.
    QCOMPARE(load_profile(), default_profile());
}

void TestFiles::sound_toggle_without_profile()
{
    Json profile = load_profile();
    profile["settings"]["sound"] = false;
    QVERIFY(save_profile(profile));
    QCOMPARE(profile_setting(load_profile(), "sound"), false);
    QCOMPARE(profile_setting(load_profile(), "auto_scroll"), true);
    QVERIFY(QFile::remove(profile_path()));
    // With the file gone the setting is true again, which shows that the value came from the file
    // and is not remembered in the process.
    QCOMPARE(profile_setting(load_profile(), "sound"), true);
}

void TestFiles::session_round_trip()
{
    // No session file exists yet, and that reads as an empty object rather than as a failure.
    QCOMPARE(load_session(), Json::object());
    Json session = Json::object();
    session["in_group"] = true;
    session["mode"] = "host";
    session["nickname"] = "\xE5\xB0\x8F\xE6\x98\x8E";
    session["host"] = "26.0.0.7";
    session["port"] = 9527;
    QVERIFY(save_session(session));
    const Json loaded = load_session();
    QCOMPARE(loaded, session);
    QCOMPARE(member_names(loaded), QStringList({"in_group", "mode", "nickname", "host", "port"}));
}

void TestFiles::unreadable_session_is_empty_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("empty object") << QByteArray("{}");
    QTest::newRow("array") << QByteArray("[]");
    QTest::newRow("cut short") << QByteArray("{\n  \"in_group\": true,\n  \"mo");
    // C0 AF is an overlong encoding of the slash, which strict UTF-8 forbids although its bit
    // pattern could be decoded.
    QTest::newRow("not UTF-8") << QByteArray("{\"nickname\": \"\xC0\xAF\"}");
    // Valid JSON, but not an object, so it counts as unreadable.
    QTest::newRow("number") << QByteArray("9527");
}

void TestFiles::unreadable_session_is_empty()
{
    QFETCH(QByteArray, bytes);
    write_bytes(session_path(), bytes);
    QCOMPARE(load_session(), Json::object());
    QCOMPARE(read_bytes(session_path()), bytes);
}

void TestFiles::clear_session_removes_the_file()
{
    QString error;
    QVERIFY(clear_session(&error));   // no file: no failure
    QVERIFY(error.isEmpty());
    // The inner braces form a name and value pair, so the library builds an object here and not an
    // array.
    QVERIFY(save_session(Json{{"in_group", true}}));
    QVERIFY(QFileInfo::exists(session_path()));
    QVERIFY(clear_session(&error));
    QVERIFY(!QFileInfo::exists(session_path()));
    QCOMPARE(load_session(), Json::object());
}

void TestFiles::file_names_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("name");
    QTest::newRow("typed address") << "26.1.2.3" << "chatlog_26_1_2_3.db";
    QTest::newRow("loopback") << "127.0.0.1" << "chatlog_127_0_0_1.db";
    QTest::newRow("host") << "host" << "chatlog_host.db";
    QTest::newRow("host_self") << "host_self" << "chatlog_host_self.db";
    // An empty key has its own word, so the name never consists of the prefix alone.
    QTest::newRow("empty") << "" << "chatlog_default.db";
    QTest::newRow("Chinese") << u8("小明") << u8("chatlog_小明.db");
    QTest::newRow("already replaced") << "26_1_2_3" << "chatlog_26_1_2_3.db";
    // The first three characters become three underscores and the four between x and y become
    // four. With no dot or separator left, the key cannot lead out of the data folder.
    QTest::newRow("path parts") << "../x/..\\y" << "chatlog____x____y.db";
    QTest::newRow("blanks") << " a\tb " << "chatlog__a_b_.db";
    // The letter stays, but the combining mark after it is neither letter nor number and is
    // replaced.
    QTest::newRow("combining accent") << u8("e\u0301") << "chatlog_e_.db";
    QTest::newRow("astral letter") << u8("\U0001D400x") << u8("chatlog_\U0001D400x.db");
    // The emoji takes two UTF-16 units yet gives one underscore, so replacement must go by code
    // point and not by QChar.
    QTest::newRow("astral symbol") << u8("\U0001F600x") << "chatlog__x.db";
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) + "x" << "chatlog__x.db";
    QTest::newRow("no case folding") << "Host" << "chatlog_Host.db";
    QTest::newRow("Arabic-Indic digit Nd") << u8("\u0663") << u8("chatlog_\u0663.db");
    QTest::newRow("Roman numeral Nl") << u8("\u216B") << u8("chatlog_\u216B.db");
    QTest::newRow("vulgar fraction No") << u8("\u00BD") << u8("chatlog_\u00BD.db");
    QTest::newRow("modifier letter Lm") << u8("\u02B0") << u8("chatlog_\u02B0.db");
    QTest::newRow("titlecase Lt") << u8("\u01C5") << u8("chatlog_\u01C5.db");
    QTest::newRow("zero width space") << u8("a\u200Bb") << "chatlog_a_b.db";
    QTest::newRow("NUL") << QString(QChar(0)) + "a" << "chatlog__a.db";
    // The prefix takes 8 bytes and ".db" takes 3, so 244 bytes of key fill a name of exactly 255
    // bytes. This is the longest key that is not shortened.
    QTest::newRow("244 bytes kept whole") << QString(244, 'k') << "chatlog_" + QString(244, 'k') + ".db";
}

void TestFiles::file_names()
{
    QFETCH(QString, key);
    QFETCH(QString, name);
    QCOMPARE(chat_db_file_name(key), name);
}

// Keys that would make names Windows refuses: device names (with and
// without an extension, in any case), ':' (a stream separator there), and
// the other characters and endings Windows does not allow in names.
void TestFiles::names_are_valid_on_windows_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("name");
    QTest::newRow("CON") << "CON" << "chatlog_CON.db";
    QTest::newRow("con lower") << "con" << "chatlog_con.db";
    QTest::newRow("NUL") << "NUL" << "chatlog_NUL.db";
    QTest::newRow("Prn mixed") << "Prn" << "chatlog_Prn.db";
    // The dot of the key is replaced as well, so the one before "db" is the only dot in the name.
    QTest::newRow("AUX with extension") << "AUX.txt" << "chatlog_AUX_txt.db";
    QTest::newRow("COM1") << "COM1" << "chatlog_COM1.db";
    QTest::newRow("com9 with extension") << "com9.db" << "chatlog_com9_db.db";
    QTest::newRow("LPT1") << "LPT1" << "chatlog_LPT1.db";
    QTest::newRow("lpt9") << "lpt9" << "chatlog_lpt9.db";
    // Windows also reserves device names that end in a superscript 1, 2 or 3. The character counts
    // as a number and is kept, so it is the prefix that makes this name valid.
    QTest::newRow("COM superscript") << QString::fromUtf8("COM\u00B9") << QString::fromUtf8("chatlog_COM\u00B9.db");
    QTest::newRow("address with port") << "26.1.2.3:9527" << "chatlog_26_1_2_3_9527.db";
    QTest::newRow("drive letter") << "C:" << "chatlog_C_.db";
    QTest::newRow("stream name") << "a:b:$DATA" << "chatlog_a_b__DATA.db";
    QTest::newRow("refused characters") << "<>\"/\\|?*" << "chatlog_________.db";
    QTest::newRow("control character") << QString(QChar(0x1F)) << "chatlog__.db";
    QTest::newRow("trailing dot") << "name." << "chatlog_name_.db";
    QTest::newRow("trailing blank") << "name " << "chatlog_name_.db";
}

// Every name keeps the fixed prefix, so no key can make a device name, and
// nothing Windows refuses is left in it; where the key was fine already
// the name is what it always was. The file is then made for real, which on
// Windows proves the system takes the name as it is.
void TestFiles::names_are_valid_on_windows()
{
    QFETCH(QString, key);
    QFETCH(QString, name);
    const QString got = chat_db_file_name(key);
    QCOMPARE(got, name);

    // Windows ignores the extension when it looks for device names, so only the part before the
    // first dot is compared.
    const QString stem = got.section(QLatin1Char('.'), 0, 0);
    static const QRegularExpression device(QStringLiteral("^(CON|PRN|AUX|NUL|COM[0-9\u00B9\u00B2\u00B3]|LPT[0-9\u00B9\u00B2\u00B3])$"),
                                           QRegularExpression::CaseInsensitiveOption);
    QVERIFY(!device.match(stem).hasMatch());
    for (const QChar c : got)
        QVERIFY2(c.unicode() >= 0x20 && !QStringLiteral("<>:\"/\\|?*").contains(c), qPrintable(got));
    QVERIFY(!got.endsWith(QLatin1Char('.')) && !got.endsWith(QLatin1Char(' ')));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(got));
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    file.close();
    // The folder must list exactly this name. A system that changed it, for example by dropping a
    // trailing dot or taking a colon as a stream separator, would list something else.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList {got});
}

// Both keys of a row are too long to be kept whole. In all rows but the last they differ only in
// their final character, which a plain cut would drop, giving both the same name.
void TestFiles::long_room_keys_fit_and_stay_distinct_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("other");
    const QString ascii(300, 'a');
    // Both keys are 245 bytes, one more than fits, so this is the shortest length at which
    // shortening must happen.
    QTest::newRow("245 bytes, one above") << QString(245, 'a') << QString(244, 'a') + "b";
    QTest::newRow("long ASCII") << ascii + "1" << ascii + "2";
    const QString han = QString(100, QChar(0x5C0F));   // 300 bytes of UTF-8
    QTest::newRow("long Chinese") << han + "a" << han + "b";
    QString astral;
    for (int i = 0; i < 70; ++i)
        astral += u8("\U0001D400");   // 280 bytes of UTF-8
    QTest::newRow("long astral") << astral + "a" << astral + "b";
    // One more leading byte moves the three-byte characters, so the same byte limit falls at a
    // different place within a character.
    QTest::newRow("mixed widths") << "x" + han << "xy" + han;
}

void TestFiles::long_room_keys_fit_and_stay_distinct()
{
    QFETCH(QString, key);
    QFETCH(QString, other);
    const QString name = chat_db_file_name(key);
    const QByteArray utf8 = name.toUtf8();
    // File systems commonly limit a name to 255 bytes, so the length is measured in UTF-8. A name
    // of 100 Chinese characters is already 300 bytes long.
    QVERIFY2(utf8.size() <= 255, qPrintable(QString::number(utf8.size())));
    QVERIFY(utf8.size() > 200);   // a cut keeps most of the key
    QVERIFY(name.startsWith("chatlog_"));
    QVERIFY(name.endsWith(".db"));
    // Cut on a code point boundary: the name survives a round trip.
    QCOMPARE(QString::fromUtf8(utf8), name);
    QVERIFY(!name.contains(QChar(0xFFFD)));
    QVERIFY(!name.at(name.size() - 17).isHighSurrogate());

    // The same key must give the same name on every call, or a log written earlier would not be
    // found again.
    QCOMPARE(chat_db_file_name(key), name);
    QVERIFY(chat_db_file_name(other) != name);

    // The file system takes it.
    const std::optional<QString> path = chat_db_path(key);
    QVERIFY(path);
    QFile file(*path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
}

// The test for a clash is made on the finished name and ignores case. A clashing name gets
// ".member" before ".db", and any other name stays as chat_db_file_name() makes it.
void TestFiles::joined_logs_never_share_this_copys_files_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("name");
    // This copy's server log is chatlog_host.db, a hosting member's own log
    // chatlog_host_self.db; Windows and macOS compare names without case.
    QTest::newRow("host") << "host" << "chatlog_host.member.db";
    QTest::newRow("HOST") << "HOST" << "chatlog_HOST.member.db";
    QTest::newRow("Host") << "Host" << "chatlog_Host.member.db";
    // The long s folds to a plain s, so a file system that folds case could take this name for the
    // host log. Lowering ASCII letters alone would miss it.
    QTest::newRow("long s folds to s") << u8("hoſt") << u8("chatlog_hoſt.member.db");
    QTest::newRow("host_self") << "host_self" << "chatlog_host_self.member.db";
    QTest::newRow("HOST_SELF") << "HOST_SELF" << "chatlog_HOST_SELF.member.db";
    // The dot turns into an underscore first, and only then does the name equal host_self.
    // Comparing the typed address instead would let it through.
    QTest::newRow("host.self") << "host.self" << "chatlog_host_self.member.db";
    QTest::newRow("Host-Self") << "Host-Self" << "chatlog_Host_Self.member.db";
    // Everything else keeps the name earlier versions gave it.
    QTest::newRow("typed address") << "26.1.2.3" << "chatlog_26_1_2_3.db";
    QTest::newRow("loopback") << "127.0.0.1" << "chatlog_127_0_0_1.db";
    // Only the whole name counts; an address that merely begins with "host" or contains it keeps
    // its plain name.
    QTest::newRow("host name with more") << "host1" << "chatlog_host1.db";
    QTest::newRow("hosts") << "hosts" << "chatlog_hosts.db";
    QTest::newRow("host_selfish") << "host_selfish" << "chatlog_host_selfish.db";
    QTest::newRow("localhost") << "localhost" << "chatlog_localhost.db";
    QTest::newRow("empty") << "" << "chatlog_default.db";
    QTest::newRow("Chinese") << u8("小明") << u8("chatlog_小明.db");
}

void TestFiles::joined_logs_never_share_this_copys_files()
{
    QFETCH(QString, address);
    QFETCH(QString, name);
    const QString joined = joined_db_file_name(address);
    QCOMPARE(joined, name);
    // Compared without case, because two names that differ only in case are one file on some
    // systems.
    for (const char* own : {"host", "host_self"})
        QVERIFY(joined.compare(chat_db_file_name(QLatin1String(own)), Qt::CaseInsensitive) != 0);
    // Each name a room key can give is one of today's; a renamed log must
    // not be one of them.
    if (joined.endsWith(".member.db"))
        QVERIFY(!joined.chopped(10).contains('.'));
    const std::optional<QString> path = joined_db_path(address);
    QVERIFY(path);
    QCOMPARE(*path, base_dir() + "data/" + name);
}

void TestFiles::chat_db_path_creates_the_data_dir_once()
{
    const QString data = base_dir() + "data";
    QVERIFY(!QFileInfo::exists(data));
    QString error;
    const std::optional<QString> first = chat_db_path("26.1.2.3", &error);
    QVERIFY2(first, qPrintable(error));
    QCOMPARE(*first, data + "/chatlog_26_1_2_3.db");
    QVERIFY(QFileInfo(data).isDir());
    QVERIFY(!QFileInfo::exists(*first));   // the store creates the file
    // The data folder exists by now, and that must not count as an error: the second call gives
    // the same path.
    QCOMPARE(chat_db_path("26.1.2.3"), first);
    QCOMPARE(app_data_dir(), std::optional<QString>(data));
}

void TestFiles::blocked_data_dir_is_reported()
{
    // A plain file takes the place of the data folder, so the folder cannot be created.
    write_bytes(base_dir() + "data", "not a folder");
    QString error;
    QCOMPARE(app_data_dir(&error), std::nullopt);
    QVERIFY(!error.isEmpty());
    // Cleared so that the check after the next call cannot pass on the message left by the first
    // one.
    error.clear();
    QCOMPARE(chat_db_path("host", &error), std::nullopt);
    QVERIFY(!error.isEmpty());
    QCOMPARE(read_bytes(base_dir() + "data"), QByteArray("not a folder"));
}

// A missing value means true, and a present one is judged by its content: null, zero, an empty
// string and an empty array are false, everything else is true. So the string "no" switches the
// sound on.
void TestFiles::settings_data()
{
    QTest::addColumn<QByteArray>("profile");
    QTest::addColumn<bool>("sound");
    QTest::newRow("no settings") << QByteArray("{}") << true;
    QTest::newRow("settings not an object") << QByteArray(R"({"settings": "off"})") << true;
    QTest::newRow("member missing") << QByteArray(R"({"settings": {"auto_scroll": false}})") << true;
    QTest::newRow("true") << QByteArray(R"({"settings": {"sound": true}})") << true;
    QTest::newRow("false") << QByteArray(R"({"settings": {"sound": false}})") << false;
    QTest::newRow("null") << QByteArray(R"({"settings": {"sound": null}})") << false;
    QTest::newRow("zero") << QByteArray(R"({"settings": {"sound": 0}})") << false;
    QTest::newRow("zero double") << QByteArray(R"({"settings": {"sound": 0.0}})") << false;
    QTest::newRow("empty string") << QByteArray(R"({"settings": {"sound": ""}})") << false;
    QTest::newRow("empty array") << QByteArray(R"({"settings": {"sound": []}})") << false;
    QTest::newRow("string") << QByteArray(R"({"settings": {"sound": "no"}})") << true;
    QTest::newRow("number") << QByteArray(R"({"settings": {"sound": 2}})") << true;
    // A profile that is no object has no settings to read, so the default of true applies here as
    // well.
    QTest::newRow("profile not an object") << QByteArray("[]") << true;
}

void TestFiles::settings()
{
    QFETCH(QByteArray, profile);
    QFETCH(bool, sound);
    // The bytes are parsed directly instead of going through load_profile(), which would add
    // default settings or replace the array and so hide the cases under test.
    const std::optional<Json> value = parse_json(std::string_view(profile.constData(), profile.size()));
    QVERIFY(value);
    QCOMPARE(profile_setting(*value, "sound"), sound);
}

QTEST_GUILESS_MAIN(TestFiles)
#include "tst_files.moc"
