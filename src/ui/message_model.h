#pragma once

// MessageModel: the items of the conversation (bubbles and notice lines)
// as plain rows, for MessageView to draw. A row holds what its bubble
// shows and no widget; a picture is held as its file bytes (compressed)
// and, once decoded, at the size its bubble shows it.

#include "protocol/json.h"
#include "protocol/messages.h"

#include <QAbstractListModel>
#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QImage>
#include <QSize>
#include <QString>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace quorrin {

struct MessageRow {
    enum class Kind { text, picture, notice };
    Kind kind = Kind::text;
    quint64 id = 0;          // given by the model, unique for its lifetime
    QString nickname;
    QString time;            // "HH:MM", or empty
    QDateTime stamp;         // when it was sent; invalid when unknown
    QString text;            // the bubble's or the notice's text
    std::optional<Avatar> avatar;   // the sender's avatar; none: the nickname's
    bool own = false;        // drawn at the right, the member's own
    bool pending = false;    // "发送中…" below it
    bool mention = false;    // mentions the member
    // A picture row: the size its bubble shows it at (layout pixels), the
    // picture at that size once decoded (a transparent stand-in before),
    // and the picture file itself, for a full-size view.
    QSize picture_size;
    QImage bubble_picture;
    std::shared_ptr<const QByteArray> picture_bytes;
    bool picture_failed = false;   // its pixels never decode: drawn as an empty bubble of its size
    QString picture_name;    // the name the picture came with, if any
    // A stretch of `text` to highlight ([start, start + length)), if any.
    int highlight_start = -1;
    int highlight_length = 0;
    // Set by the model: the local day this row opens, when the nearest
    // stamped row above it fell on another day (a date separator goes
    // above it); invalid otherwise.
    QDate day_break;
};

class MessageModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        RowRole = Qt::UserRole + 1,   // const MessageRow* (valid until the row changes)
        KindRole,
        NicknameRole,
        TimeRole,
        PendingRole,
        MentionRole,
        OwnRole,
        PictureBytesRole,             // QByteArray: the picture file, compressed
    };

    explicit MessageModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Adds rows at the end (or, with prepend, above everything, for older
    // history); returns the ids given to them, in order.
    quint64 append(MessageRow row);
    std::vector<quint64> append(std::vector<MessageRow> rows);
    std::vector<quint64> prepend(std::vector<MessageRow> rows);
    // Removes the row with `id`; false when there is none.
    bool remove(quint64 id);
    // Moves the rows with these ids, in this order, below everything else.
    void move_to_end(const std::vector<quint64>& ids);
    void clear();

    const MessageRow* row(int index) const;
    const MessageRow* find(quint64 id) const;
    int index_of(quint64 id) const;   // -1 when there is none

    // A picture decoded to bubble size, for the row `id` (if it is still there).
    void set_bubble_picture(quint64 id, QImage image);
    void set_picture_bytes(quint64 id, std::shared_ptr<const QByteArray> bytes);
    // The row's picture turned out not to decode; its bubble keeps its size.
    void set_picture_failed(quint64 id);
    void set_pending(quint64 id, bool pending);
    // Highlights [start, start + length) of the row's text; length 0 removes it.
    void set_highlight(quint64 id, int start, int length);

    // What a screen reader reads for the row: its date separator (if
    // any), nickname, time and text.
    static QString spoken(const MessageRow& row);

private:
    void _changed(int index);
    // Sets the day break of the row at `index` from the stamped rows above
    // it; true when it changed.
    bool _update_day_break(int index);
    // After rows changed at `index`: the first stamped row from there on
    // may open a new day or no longer do.
    void _update_day_break_from(int index);

    std::deque<MessageRow> _rows;   // cheap to grow at both ends
    quint64 _next_id = 0;
};

} // namespace quorrin
