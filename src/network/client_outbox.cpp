/*
 * Keeps the list of sent but unconfirmed messages in memory and mirrors it to a JSON file. The
 * constructor loads that file; after that, each change is made under _lock, which also takes a
 * numbered snapshot of the whole list, and _save writes it once _lock is released. An item enters
 * as pending, take_next marks it in flight, and settle_relayed removes it when its relay comes
 * back. After a reconnect, settle_history must see the new history before further items are taken,
 * or unsettled older items would wait behind newer ones.
 */
#include "network/client_outbox.h"

#include "config/constants.h"
#include "config/whole_file.h"
#include "protocol/frame.h"
#include "storage/db.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace quorrin {

namespace {

// True when `msg` (a relayed message or a history row) carries what
// `item` sent.
bool _same_content(const ClientOutbox::Item& item, const Json& msg)
{
    const Json* kind = find_member(msg, "kind");
    if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != item.kind)
        return false;
    // A picture's bytes come back under "image", although to_frame sends them under "data". The
    // picture's name is not compared, so two items with the same bytes and different names count
    // as equal.
    const Json* value = find_member(msg, item.kind == KIND_IMAGE ? "image" : "text");
    return value && value->is_string()
        && value->get_ref<const std::string&>() == (item.kind == KIND_IMAGE ? item.data : item.text);
}

// The connection number is left out because it means nothing to a later run. A pending item is
// written with a null "cid", since no connection has taken it.
Json _item_to_file(const ClientOutbox::Item& item)
{
    Json out = Json::object();
    out["id"] = item.id;
    out["kind"] = item.kind;
    if (item.kind == KIND_IMAGE) {
        out["data"] = item.data;
        out["name"] = item.name;
    } else {
        out["text"] = item.text;
    }
    out["ts"] = item.ts;
    out["state"] = item.in_flight ? "sent" : "pending";
    out["cid"] = item.in_flight ? item.cid : Json();
    return out;
}

// One item of the file; nullopt when it is not one this version wrote.
std::optional<ClientOutbox::Item> _item_from_file(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    const Json* id = find_member(value, "id");
    const Json* kind = find_member(value, "kind");
    const Json* ts = find_member(value, "ts");
    const Json* state = find_member(value, "state");
    // An id that is negative or has a fraction is refused here, so the unsigned read below cannot
    // wrap: -1 makes the entry unreadable instead of becoming a huge id.
    if (!id || !id->is_number_unsigned() || !kind || !kind->is_string() || !ts || !ts->is_number()
        || !state || !state->is_string())
        return std::nullopt;
    ClientOutbox::Item item;
    item.id = id->get<std::uint64_t>();
    item.kind = kind->get<std::string>();
    item.ts = ts->get<double>();
    if (item.kind == KIND_TEXT) {
        const Json* text = find_member(value, "text");
        if (!text || !text->is_string() || text->get_ref<const std::string&>().empty())
            return std::nullopt;
        item.text = text->get<std::string>();
    } else if (item.kind == KIND_IMAGE) {
        const Json* data = find_member(value, "data");
        const Json* name = find_member(value, "name");
        if (!data || !data->is_string() || data->get_ref<const std::string&>().empty() || !name
            || !name->is_string())
            return std::nullopt;
        item.data = data->get<std::string>();
        item.name = name->get<std::string>();
    } else {
        return std::nullopt;
    }
    const std::string& word = state->get_ref<const std::string&>();
    if (word == "sent") {
        // The connection stays 0, which marks the item as taken in an earlier run, so the next
        // settle_history either removes it or makes it pending. A missing, array or object "cid"
        // becomes null; such an item matches no history row and is sent again.
        item.in_flight = true;
        const Json* cid = find_member(value, "cid");
        item.cid = cid && !cid->is_array() && !cid->is_object() ? *cid : Json();
    } else if (word != "pending") {
        return std::nullopt;
    }
    return item;
}

} // namespace

QString ClientOutbox::path_for_log(const QString& db_path)
{
    // "a/room.db" gives "a/room.outbox.json". A path without the ".db" ending keeps its full name,
    // so "a/room" gives the same result.
    QString stem = db_path;
    if (stem.endsWith(QLatin1String(".db")))
        stem.chop(3);
    return stem + QStringLiteral(".outbox.json");
}

ClientOutbox::ClientOutbox(QString path, QString* note) : _path(std::move(path))
{
    QFile file(_path);
    if (!file.exists())
        return;
    bool usable = false;
    bool newer = false;
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        const std::optional<Json> value
                = parse_json(std::string_view(bytes.constData(), std::size_t(bytes.size())));
        // When the text does not parse, all three pointers are null, both branches below are
        // passed over and the file counts as damaged.
        const Json* version = value ? find_member(*value, "version") : nullptr;
        const Json* next_id = value ? find_member(*value, "next_id") : nullptr;
        const Json* items = value ? find_member(*value, "items") : nullptr;
        // A higher version number alone decides this case, before the other members are looked at,
        // since a later format may have changed them. It only selects the suffix of the name the
        // file is moved to.
        if (version && version->is_number_integer() && version->get<long long>() > FILE_VERSION) {
            newer = true;
        } else if (version && version->is_number_integer() && version->get<long long>() == FILE_VERSION
                   && next_id && next_id->is_number_unsigned() && items && items->is_array()) {
            usable = true;
            // The stored counter is not relied on alone: it is raised to at least 1, and past each
            // loaded id. With "next_id" 5 and an item of id 7, the next new item gets 8, so ids
            // stay distinct.
            _next_id = std::max<std::uint64_t>(1, next_id->get<std::uint64_t>());
            for (const Json& entry : *items) {
                std::optional<Item> item = _item_from_file(entry);
                if (!item) {
                    // One unreadable entry rejects the whole file. Keeping the rest would let the
                    // next save replace the file and lose that entry for good.
                    usable = false;
                    break;
                }
                _next_id = std::max(_next_id, item->id + 1);
                _items.push_back(std::move(*item));
            }
        }
        // Closed before the rename below, because Windows refuses to rename a file that is still
        // open this way.
        file.close();
    }
    if (usable)
        return;
    // Entries read before the bad one may already be in the list; they go too, as the file they
    // came from is set aside whole.
    _items.clear();
    _next_id = 1;
    // Kept under a new name for whoever wants to look at it; a copy of a
    // later version may still read it.
    const QString aside = _path + (newer ? QStringLiteral(".newer-") : QStringLiteral(".damaged-"))
            + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    if (QFile::rename(_path, aside)) {
        if (note)
            *note = QStringLiteral("未发送消息文件无法读取，已另存为 %1").arg(QFileInfo(aside).fileName());
    } else {
        // Never written over: what is unsent now lives in memory only.
        _can_save = false;
        if (note)
            *note = QStringLiteral("未发送消息文件无法读取");
    }
}

ClientOutbox::Item ClientOutbox::_add_locked(Item item)
{
    // Id and time are set under the lock, together with the append, so new items stand in the list
    // in the order of their ids. The callers leave both fields unset.
    item.id = _next_id++;
    item.ts = now_seconds();
    _items.push_back(item);
    return item;
}

ClientOutbox::Item ClientOutbox::add_text(const std::string& text)
{
    Item item;
    item.kind = KIND_TEXT;
    item.text = text;
    return _add(std::move(item));
}

ClientOutbox::Item ClientOutbox::add_image(const std::string& data, const std::string& name)
{
    Item item;
    item.kind = KIND_IMAGE;
    item.data = data;
    item.name = name;
    return _add(std::move(item));
}

ClientOutbox::Item ClientOutbox::_add(Item item)
{
    std::pair<std::string, std::uint64_t> snapshot;
    {
        std::lock_guard guard(_lock);
        item = _add_locked(std::move(item));
        // Taken while the lock that covered the change is still held, so snapshot numbers follow
        // the order of the changes even when two threads save at once.
        snapshot = _snapshot_locked();
    }
    // Written outside the lock: the file's own lock orders the saves.
    _save(std::move(snapshot.first), snapshot.second);
    return item;
}

std::vector<ClientOutbox::Item> ClientOutbox::items() const
{
    std::lock_guard guard(_lock);
    return _items;
}

std::size_t ClientOutbox::size() const
{
    std::lock_guard guard(_lock);
    return _items.size();
}

void ClientOutbox::clear()
{
    std::pair<std::string, std::uint64_t> snapshot;
    {
        std::lock_guard guard(_lock);
        // _next_id is not reset: ids given out before the clear are not used again by this object.
        _items.clear();
        snapshot = _snapshot_locked();
    }
    _save(std::move(snapshot.first), snapshot.second);
}

std::optional<ClientOutbox::Item> ClientOutbox::take_next(const Json& cid, std::uint64_t connection,
                                                          std::uint64_t up_to)
{
    std::optional<Item> taken;
    std::pair<std::string, std::uint64_t> snapshot;
    {
        std::lock_guard guard(_lock);
        // Items in flight are passed over, and the first pending one decides. With item 3 in
        // flight, item 6 pending and `up_to` 5, the result is nullopt and nothing changes.
        for (Item& item : _items) {
            if (!item.in_flight) {
                if (item.id > up_to)
                    return std::nullopt;
                item.in_flight = true;
                item.cid = cid;
                item.connection = connection;
                // Copied after the three fields are set, so the caller's copy carries the same
                // member id and connection as the stored item.
                taken = item;
                break;
            }
        }
        if (!taken)
            return std::nullopt;
        snapshot = _snapshot_locked();
    }
    // Saved before the item is handed out, so the file already says "sent" when the caller gets to
    // send it. After a crash in between, the next history decides whether it arrived.
    _save(std::move(snapshot.first), snapshot.second);
    return taken;
}

std::optional<std::uint64_t> ClientOutbox::settle_relayed(const Json& msg, const Json& own_cid)
{
    std::optional<std::uint64_t> id;
    std::pair<std::string, std::uint64_t> snapshot;
    {
        const Json* cid = find_member(msg, "cid");
        if (!cid || own_cid.is_null() || *cid != own_cid)
            return std::nullopt;   // another member's message
        std::lock_guard guard(_lock);
        // The search starts at the front, so of two equal texts in flight the older one is settled
        // by the first relay and the other by the second.
        const auto it = std::find_if(_items.begin(), _items.end(), [&](const Item& item) {
            return item.in_flight && item.cid == own_cid && _same_content(item, msg);
        });
        if (it == _items.end())
            return std::nullopt;
        id = it->id;
        _items.erase(it);
        snapshot = _snapshot_locked();
    }
    _save(std::move(snapshot.first), snapshot.second);
    return id;
}

std::vector<std::uint64_t> ClientOutbox::settle_history(const Json& history, std::uint64_t connection)
{
    std::vector<std::uint64_t> delivered;
    std::pair<std::string, std::uint64_t> snapshot;
    {
        std::lock_guard guard(_lock);
        bool changed = false;
        if (history.is_array()) {
            // Each stored row accounts for one item at most: two equal texts
            // of which one was stored leave the other to be sent again.
            for (const Json& row : history) {
                const Json* cid = find_member(row, "cid");
                if (!cid || cid->is_null())
                    continue;
                // Items taken on this same connection are excluded: their relays are still to come
                // through settle_relayed. Erasing the match at once keeps a second equal row from
                // being spent on the same item.
                const auto it = std::find_if(_items.begin(), _items.end(), [&](const Item& item) {
                    return item.in_flight && item.connection != connection && !item.cid.is_null()
                        && item.cid == *cid && _same_content(item, row);
                });
                if (it == _items.end())
                    continue;
                delivered.push_back(it->id);
                _items.erase(it);
                changed = true;
            }
        }
        // This must follow the matching above, which needs the member ids cleared here. Items keep
        // their place in the list, so take_next hands them out again in their old order, ahead of
        // later ones.
        for (Item& item : _items) {
            if (item.in_flight && item.connection != connection) {
                item.in_flight = false;
                item.cid = Json();
                changed = true;
            }
        }
        // With no item removed or reset, the returned list is empty and no snapshot number is
        // used, so an ordinary reconnect does not touch the file.
        if (!changed)
            return delivered;
        snapshot = _snapshot_locked();
    }
    _save(std::move(snapshot.first), snapshot.second);
    return delivered;
}

ChatItem ClientOutbox::to_chat_item(const Item& item)
{
    ChatItem out;
    if (item.kind == KIND_IMAGE) {
        // An empty picture would be no picture: the same empty bubble.
        if (!item.data.empty()) {
            out.kind = ChatItem::Kind::picture;
            out.image = item.data;
            out.name = item.name;
        }
    } else {
        out.text = item.text;
    }
    out.ts = item.ts;
    return out;
}

// The frame carries neither the item's id nor its time, which is why a relay has to be matched by
// member id and content.
Json ClientOutbox::to_frame(const Item& item)
{
    Json msg = Json::object();
    if (item.kind == KIND_IMAGE) {
        msg["type"] = "image";
        msg["data"] = item.data;
        msg["name"] = item.name;
    } else {
        msg["type"] = "chat";
        msg["text"] = item.text;
    }
    return msg;
}

std::pair<std::string, std::uint64_t> ClientOutbox::_snapshot_locked()
{
    // The empty state takes a number as well, so that removing the file is ordered among the
    // writes; otherwise a late older snapshot could bring the file back.
    if (_items.empty())
        return {std::string(), ++_seq};   // no file
    Json file = Json::object();
    file["version"] = FILE_VERSION;
    file["next_id"] = _next_id;
    Json items = Json::array();
    for (const Item& item : _items)
        items.push_back(_item_to_file(item));
    file["items"] = std::move(items);
    return {to_line(file), ++_seq};
}

void ClientOutbox::_save(std::string text, std::uint64_t seq)
{
    if (!_can_save)
        return;
    std::lock_guard guard(_file_lock);
    // Two threads may arrive here in the opposite order of their snapshots. If 4 was saved first,
    // 3 is dropped; writing it would put the file back to an older state. Nothing is lost, since
    // each snapshot holds the whole list.
    if (seq <= _saved_seq)
        return;   // a newer state is already on disk
    _saved_seq = seq;
    // An empty outbox leaves no file behind.
    if (text.empty()) {
        QFile::remove(_path);
        return;
    }
    QDir().mkpath(QFileInfo(_path).absolutePath());
    write_whole_file(_path, text);
}

} // namespace quorrin
