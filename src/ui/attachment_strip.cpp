/*
 * Keeps the pictures waiting to be sent in two vectors with matching indexes, encoded PNGs and
 * thumbnails, and builds the visible cells anew from them after each change. Pictures are encoded
 * when added, so one over the limit is refused before sending. take_all turns the PNGs into Base64
 * and empties the strip through clear, so listeners hear of it by `changed`.
 */
#include "ui/attachment_strip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QToolButton>

namespace quorrin {

AttachmentStrip::AttachmentStrip(QWidget* parent, qint64 max_bytes) : QWidget(parent), _max_bytes(max_bytes)
{
    setObjectName(QStringLiteral("attachment-strip"));
    _row = new QHBoxLayout(this);
    _row->setContentsMargins(8, 4, 8, 4);
    _row->setSpacing(8);
    // This stretch stays the last item of the row: it pushes the cells to the left, and _rebuild
    // stops at a count of 1 to spare it.
    _row->addStretch(1);
    setVisible(false);
}

bool AttachmentStrip::add_picture(const QImage& image, const QString& name)
{
    const QString shown = name.isEmpty() ? QStringLiteral("图片") : name;
    if (image.isNull()) {
        emit refused(QStringLiteral("无法读取图片「%1」，未添加").arg(shown));
        return false;
    }
    // Encoding comes before either vector grows, so a refusal leaves the strip as it was.
    std::optional<QByteArray> png = png_for_sending(image, _max_bytes);
    if (!png) {
        emit refused(QStringLiteral("图片「%1」太大，无法发送").arg(shown));
        return false;
    }
    _items.push_back({*std::move(png), shown});
    _thumbs.push_back(image.scaled(THUMB_DIM, THUMB_DIM, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    _rebuild();
    emit changed(count());
    return true;
}

void AttachmentStrip::remove_at(int index)
{
    if (index < 0 || index >= count())
        return;
    _items.erase(_items.begin() + index);
    _thumbs.erase(_thumbs.begin() + index);
    _rebuild();
    emit changed(count());
}

void AttachmentStrip::clear()
{
    // An empty strip emits no `changed`, also when take_all is called with nothing to take.
    if (_items.empty())
        return;
    _items.clear();
    _thumbs.clear();
    _rebuild();
    emit changed(0);
}

std::vector<EncodedImage> AttachmentStrip::take_all()
{
    std::vector<EncodedImage> out;
    out.reserve(_items.size());
    for (const Attachment& item : _items)
        out.push_back({QString::fromLatin1(item.png.toBase64()), item.name});
    clear();
    return out;
}

void AttachmentStrip::_rebuild()
{
    while (_row->count() > 1) {
        QLayoutItem* item = _row->takeAt(0);
        // Later: the cell's own remove button may be what called this.
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        // takeAt hands over the layout item, and deleting it does not delete the widget it held.
        delete item;
    }
    for (int i = 0; i < count(); ++i) {
        auto* cell = new QWidget(this);
        cell->setObjectName(QStringLiteral("attachment-cell"));
        cell->setFixedSize(THUMB_DIM + 8, THUMB_DIM + 8);
        cell->setToolTip(_items[size_t(i)].name);
        auto* thumb = new QLabel(cell);
        thumb->setObjectName(QStringLiteral("attachment-thumb"));
        thumb->setAlignment(Qt::AlignCenter);
        thumb->setGeometry(4, 4, THUMB_DIM, THUMB_DIM);
        thumb->setPixmap(QPixmap::fromImage(_thumbs[size_t(i)]));
        auto* remove = new QToolButton(cell);
        remove->setObjectName(QStringLiteral("attachment-remove"));
        remove->setText(QStringLiteral("×"));
        remove->setToolTip(QStringLiteral("移除"));
        remove->setFixedSize(18, 18);
        remove->move(cell->width() - 18, 0);
        // The captured index stays right because every removal replaces all cells: after picture 0
        // goes, the former picture 1 gets a new cell with index 0.
        connect(remove, &QToolButton::clicked, this, [this, i] { remove_at(i); });
        _row->insertWidget(i, cell);
    }
    setVisible(!_items.empty());
}

} // namespace quorrin
