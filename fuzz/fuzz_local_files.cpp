// Profile and session loaders over any file content. Whatever the file
// holds, the loaders return an object (the profile always with "avatar"
// and "settings"), and what they return survives a save and a second load
// unchanged, so no hand-edited file can be turned into one that reads
// differently.

#include "fuzz_util.h"

#include "config/files.h"
#include "protocol/json.h"

#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace quorrin;

namespace {

void write_file(const QString& path, const std::uint8_t* data, std::size_t size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size))
        fuzz::fail("cannot write the input file");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Before the first use of QStandardPaths: the loaders must never see
    // the real home folder.
    const std::string dir = fuzz::make_temp_dir("files");
    fuzz::set_env("XDG_DATA_HOME", dir.c_str());
#ifdef _WIN32
    fuzz::set_env("APPDATA", dir.c_str());   // the base folder there
#endif
    fuzz::set_env("XDG_CONFIG_HOME", dir.c_str());
    if (!base_dir().startsWith(QString::fromStdString(dir)))
        fuzz::fail("base folder is outside the temporary folder");
    // The first save creates the base folder; the inputs are written
    // directly, so make it now.
    if (!save_session(Json::object()))
        fuzz::fail("cannot create the base folder");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    write_file(profile_path(), data, size);
    const Json profile = load_profile();
    fuzz::check(profile.is_object(), "load_profile returned a non-object");
    fuzz::check(profile.contains("avatar") && profile.contains("settings"),
                "load_profile lacks avatar or settings");
    (void)profile_setting(profile, "sound");
    (void)profile_setting(profile, "auto_scroll");
    fuzz::check(save_profile(profile), "save_profile failed");
    fuzz::check(load_profile() == profile, "profile changed through save and load");

    write_file(session_path(), data, size);
    const Json session = load_session();
    fuzz::check(session.is_object(), "load_session returned a non-object");
    fuzz::check(save_session(session), "save_session failed");
    fuzz::check(load_session() == session, "session changed through save and load");
    return 0;
}
