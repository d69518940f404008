#include "config/own_ids.h"

#include "config/files.h"
#include "config/whole_file.h"

#include <QFile>

#include <cmath>
#include <limits>

namespace quorrin {

namespace {

// A member id as a positive integer; nullopt for anything else.
std::optional<std::int64_t> id_of(const Json& value)
{
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        return n > 0 ? std::optional(n) : std::nullopt;
    }
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n == 0 || n > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return std::int64_t(n);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // A whole number written with a fraction part is the same id.
        if (d >= 1 && d < 9.0e18 && std::floor(d) == d)
            return std::int64_t(d);
    }
    return std::nullopt;
}

// The file's "groups" object; nullopt when the file exists but is damaged
// (not JSON, not the shape written here).
std::optional<Json> read_groups(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        return Json::object();
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    const std::optional<Json> top = parse_json(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    if (!top || !top->is_object())
        return std::nullopt;
    const Json* groups = find_member(*top, "groups");
    if (!groups || !groups->is_object())
        return std::nullopt;
    return *groups;
}

} // namespace

OwnIds::OwnIds(QString path) : _path(std::move(path)) {}

QString OwnIds::_file()
{
    if (_path.isEmpty())
        _path = own_ids_path().value_or(QString());
    return _path;
}

void OwnIds::joined(const Json& msg)
{
    const Json* cid = find_member(msg, "cid");
    _current = cid ? *cid : Json();
    const Json* group = find_member(msg, "group_id");
    const std::string* name = group && group->is_string() ? &group->get_ref<const std::string&>() : nullptr;
    if (!name || name->empty() || name->size() > MAX_GROUP_ID_BYTES) {
        // A host that may hand these ids to someone else after a restart.
        _group.reset();
        _ids.clear();
        return;
    }
    // What this run was given stays, also when the file cannot be kept.
    std::set<std::int64_t> ids = _load(*name);
    if (_group == *name)
        ids.insert(_ids.begin(), _ids.end());
    _group = *name;
    _ids = std::move(ids);
    const std::optional<std::int64_t> id = cid ? id_of(*cid) : std::nullopt;
    if (id && _ids.insert(*id).second) {
        while (_ids.size() > MAX_IDS_PER_GROUP)
            _ids.erase(_ids.begin());
        _save(*name, _ids);
    }
}

bool OwnIds::contains(const Json& cid) const
{
    if (cid.is_null())
        return false;
    // Compared as before for the current connection (whatever the host
    // sent as its id), and as a number for the kept ones.
    if (!_current.is_null() && cid == _current)
        return true;
    const std::optional<std::int64_t> id = id_of(cid);
    return id && _ids.count(*id) > 0;
}

std::set<std::int64_t> OwnIds::_load(const std::string& group)
{
    std::set<std::int64_t> ids;
    const QString path = _file();
    if (path.isEmpty())
        return ids;
    const std::optional<Json> groups = read_groups(path);
    if (!groups)
        return ids;
    const Json* list = find_member(*groups, group);
    if (!list || !list->is_array())
        return ids;
    for (const Json& value : *list)
        if (const auto id = id_of(value))
            ids.insert(*id);
    return ids;
}

void OwnIds::_save(const std::string& group, const std::set<std::int64_t>& ids)
{
    const QString path = _file();
    if (path.isEmpty())
        return;
    std::optional<Json> groups = read_groups(path);
    if (!groups) {
        // Set aside rather than overwritten: what it held is not lost.
        const QString aside = path + QStringLiteral(".damaged");
        QFile::remove(aside);
        QFile::rename(path, aside);
        groups = Json::object();
    }
    // The group joined last goes to the end; the least recent ones go first.
    groups->erase(group);
    while (groups->size() >= MAX_GROUPS)
        groups->erase(groups->begin());
    Json list = Json::array();
    for (const std::int64_t id : ids)
        list.push_back(id);
    (*groups)[group] = std::move(list);

    Json top = Json::object();
    top["groups"] = std::move(*groups);
    // Whole or not at all: a crash or a full disk never leaves a member
    // without the ids it had.
    write_whole_file(path, to_indented(top, line_separator()));
}

std::optional<QString> own_ids_path()
{
    const std::optional<QString> dir = app_data_dir();
    if (!dir)
        return std::nullopt;
    return *dir + QStringLiteral("/own_ids.json");
}

} // namespace quorrin
