/*
 * Holds the conversation's rows in a deque and announces structural changes through the begin/end
 * calls that Qt's model contract asks for. Rows are addressed by id from outside: a setter turns
 * the id into an index, which may shift with each insert, removal or move, and does nothing when
 * the id is gone. Day breaks are derived from neighbouring stamps, so inserting, removing and
 * moving rows recompute them where the nearest stamped row above may have changed.
 */
#include "ui/message_model.h"

#include "ui/day_label.h"

#include <algorithm>

namespace quorrin {

MessageModel::MessageModel(QObject* parent) : QAbstractListModel(parent) {}

int MessageModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

// A notice ends early, with neither nickname nor time. A pending picture row with nickname "A" and
// time "09:05" reads "A 09:05 图片 发送中…".
QString MessageModel::spoken(const MessageRow& row)
{
    QStringList parts;
    if (row.day_break.isValid())
        parts << day_label(row.day_break, QDate::currentDate());
    if (row.kind == MessageRow::Kind::notice) {
        parts << row.text;
        return parts.join(QLatin1Char(' '));
    }
    if (!row.nickname.isEmpty())
        parts << row.nickname;
    if (!row.time.isEmpty())
        parts << row.time;
    parts << (row.kind == MessageRow::Kind::picture ? QStringLiteral("图片") : row.text);
    if (row.pending)
        parts << QStringLiteral("发送中…");
    return parts.join(QLatin1Char(' '));
}

QVariant MessageModel::data(const QModelIndex& index, int role) const
{
    // An invalid index has row -1, which row() turns into nullptr, so it yields an empty QVariant.
    const MessageRow* r = row(index.row());
    if (!r || index.column() != 0)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return r->kind == MessageRow::Kind::picture ? QStringLiteral("图片") : r->text;
    case Qt::AccessibleTextRole:
        return spoken(*r);
    case Qt::AccessibleDescriptionRole:
        return r->mention ? QStringLiteral("有人@我") : QString();
    case RowRole:
        // Points into the deque: adding at either end leaves it valid, but erasing a row or
        // clearing can invalidate it, so it must not be kept across those.
        return QVariant::fromValue(static_cast<const void*>(r));
    case KindRole:
        return static_cast<int>(r->kind);
    case NicknameRole:
        return r->nickname;
    case TimeRole:
        return r->time;
    case PendingRole:
        return r->pending;
    case MentionRole:
        return r->mention;
    case OwnRole:
        return r->own;
    case PictureBytesRole:
        // QByteArray shares its data implicitly, so returning it does not duplicate the picture
        // file.
        return r->picture_bytes ? *r->picture_bytes : QByteArray();
    default:
        return {};
    }
}

quint64 MessageModel::append(MessageRow row)
{
    std::vector<MessageRow> rows;
    rows.push_back(std::move(row));
    return append(std::move(rows)).front();
}

std::vector<quint64> MessageModel::append(std::vector<MessageRow> rows)
{
    std::vector<quint64> ids;
    // An empty list must stop here, as it would announce a range whose last row lies before its
    // first.
    if (rows.empty())
        return ids;
    const int first = static_cast<int>(_rows.size());
    // The last row is inclusive: adding 3 rows to 5 announces 5 to 7.
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(rows.size()) - 1);
    for (MessageRow& r : rows) {
        r.id = ++_next_id;
        ids.push_back(r.id);
        _rows.push_back(std::move(r));
        // Done before endInsertRows, so whoever measures the new rows on that signal already finds
        // their separators.
        _update_day_break(static_cast<int>(_rows.size()) - 1);
    }
    endInsertRows();
    return ids;
}

std::vector<quint64> MessageModel::prepend(std::vector<MessageRow> rows)
{
    std::vector<quint64> ids;
    if (rows.empty())
        return ids;
    beginInsertRows(QModelIndex(), 0, static_cast<int>(rows.size()) - 1);
    for (MessageRow& r : rows) {
        r.id = ++_next_id;
        ids.push_back(r.id);
    }
    const int added = static_cast<int>(rows.size());
    // Pushed in reverse to keep their order: with ids 8 and 9 given above, 9 goes to the front
    // first, then 8 before it.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        _rows.push_front(std::move(*it));
    for (int i = 0; i < added; ++i)
        _update_day_break(i);
    endInsertRows();
    // The first stamped row among the old ones had nothing stamped above it until now. It may
    // signal dataChanged, so it waits until the insertion is finished.
    _update_day_break_from(added);
    return ids;
}

// Ids do not follow row order, since prepend puts newer ids on top and move_to_end reorders rows,
// so a binary search would not work.
int MessageModel::index_of(quint64 id) const
{
    // Rows looked up by id are mostly new ones, near the end.
    for (int i = static_cast<int>(_rows.size()) - 1; i >= 0; --i)
        if (_rows[size_t(i)].id == id)
            return i;
    return -1;
}

const MessageRow* MessageModel::row(int index) const
{
    if (index < 0 || index >= static_cast<int>(_rows.size()))
        return nullptr;
    return &_rows[size_t(index)];
}

const MessageRow* MessageModel::find(quint64 id) const
{
    return row(index_of(id));
}

bool MessageModel::remove(quint64 id)
{
    const int i = index_of(id);
    if (i < 0)
        return false;
    beginRemoveRows(QModelIndex(), i, i);
    _rows.erase(_rows.begin() + i);
    endRemoveRows();
    // Index i now holds the row that followed the removed one; if that was the last, nothing is
    // left to update.
    _update_day_break_from(i);
    return true;
}

void MessageModel::move_to_end(const std::vector<quint64>& ids)
{
    for (quint64 id : ids) {
        const int i = index_of(id);
        const int last = static_cast<int>(_rows.size()) - 1;
        // Qt refuses to move a row to where it already is, so the last row is skipped along with
        // unknown ids.
        if (i < 0 || i == last)
            continue;
        // Qt's destination is the row before which it goes: one past the end.
        beginMoveRows(QModelIndex(), i, i, QModelIndex(), last + 1);
        MessageRow moved = std::move(_rows[size_t(i)]);
        _rows.erase(_rows.begin() + i);
        _rows.push_back(std::move(moved));
        endMoveRows();
        // Two places change: the rows that closed the gap at i, and the moved row with its new
        // neighbour above. The first call stops at the first stamped row, so it may not reach the
        // end.
        _update_day_break_from(i);
        _update_day_break_from(last);
    }
}

// The id counter is not reset, so an id kept from before the clear never matches a later row.
void MessageModel::clear()
{
    if (_rows.empty())
        return;
    beginResetModel();
    _rows.clear();
    endResetModel();
}

namespace {

QDate _local_day(const MessageRow& row)
{
    return row.stamp.isValid() ? row.stamp.toLocalTime().date() : QDate();
}

} // namespace

// Only the nearest stamped row above counts. With stamps of 1 May, none and 2 May, the third row
// opens 2 May; the first opens nothing, having no stamped row above.
bool MessageModel::_update_day_break(int index)
{
    MessageRow& r = _rows[size_t(index)];
    QDate opens;
    if (const QDate day = _local_day(r); day.isValid()) {
        // Rows without a stamp (notices) do not part two days.
        for (int above = index - 1; above >= 0; --above) {
            const MessageRow& before = _rows[size_t(above)];
            if (!before.stamp.isValid())
                continue;
            if (on_different_days(before.stamp, r.stamp))
                opens = day;
            break;
        }
    }
    if (opens == r.day_break)
        return false;
    r.day_break = opens;
    return true;
}

void MessageModel::_update_day_break_from(int index)
{
    for (int i = std::max(0, index); i < static_cast<int>(_rows.size()); ++i) {
        if (!_rows[size_t(i)].stamp.isValid())
            continue;
        if (_update_day_break(i))
            _changed(i);
        // Rows further down have this stamped row or a later one as their nearest above, so their
        // breaks stand.
        return;
    }
}

void MessageModel::_changed(int index)
{
    const QModelIndex at = this->index(index);
    emit dataChanged(at, at);
}

void MessageModel::set_bubble_picture(quint64 id, QImage image)
{
    const int i = index_of(id);
    // A null image leaves the present picture in place.
    if (i < 0 || image.isNull())
        return;
    _rows[size_t(i)].bubble_picture = std::move(image);
    _changed(i);
}

void MessageModel::set_picture_bytes(quint64 id, std::shared_ptr<const QByteArray> bytes)
{
    const int i = index_of(id);
    if (i >= 0)
        _rows[size_t(i)].picture_bytes = std::move(bytes);
}

void MessageModel::set_picture_failed(quint64 id)
{
    const int i = index_of(id);
    if (i < 0 || _rows[size_t(i)].picture_failed)
        return;
    _rows[size_t(i)].picture_failed = true;
    _changed(i);
}

void MessageModel::set_pending(quint64 id, bool pending)
{
    const int i = index_of(id);
    // Setting the same value again emits nothing, sparing views a needless update.
    if (i < 0 || _rows[size_t(i)].pending == pending)
        return;
    _rows[size_t(i)].pending = pending;
    _changed(i);
}

void MessageModel::set_highlight(quint64 id, int start, int length)
{
    const int i = index_of(id);
    if (i < 0)
        return;
    MessageRow& r = _rows[size_t(i)];
    // A length of 0 or less is stored as start -1 and length 0, whatever start was passed.
    r.highlight_start = length > 0 ? start : -1;
    r.highlight_length = std::max(0, length);
    _changed(i);
}

} // namespace quorrin
