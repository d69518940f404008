/*
 * Sorts what is pasted or dropped into pictures, refusals and plain text. Qt asks
 * canInsertFromMimeData and then calls insertFromMimeData, which hands over to take_mime_data;
 * there local files are tried first, then image data, then text, and the first kind that fits
 * settles it.
 */
#include "ui/chat_input.h"

#include <QFileInfo>
#include <QImageReader>
#include <QMimeData>
#include <QUrl>

#include <algorithm>

namespace quorrin {

namespace {

// Web links are urls too, so a link alone gives false here and can still be pasted as text.
bool has_local_files(const QMimeData* data)
{
    if (!data->hasUrls())
        return false;
    const QList<QUrl> urls = data->urls();
    return std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
}

} // namespace

ChatInput::ChatInput(QWidget* parent) : QTextEdit(parent)
{
    setAcceptRichText(false);
}

bool ChatInput::canInsertFromMimeData(const QMimeData* source) const
{
    return source && (source->hasImage() || has_local_files(source) || source->hasText());
}

void ChatInput::insertFromMimeData(const QMimeData* source)
{
    take_mime_data(source);
}

void ChatInput::take_mime_data(const QMimeData* data)
{
    if (!data)
        return;
    // Files come first because such data often carries the paths as text as well, which would
    // otherwise land in the box.
    if (has_local_files(data)) {
        // Files are never text here: a dropped file that is not a picture
        // says so and leaves the box as it was.
        QList<GivenPicture> pictures;
        for (const QUrl& url : data->urls()) {
            if (!url.isLocalFile())
                continue;
            const QString path = url.toLocalFile();
            const QString name = QFileInfo(path).fileName();
            QImageReader reader(path);
            if (!reader.canRead()) {
                emit refused(QStringLiteral("「%1」不是图片，未添加").arg(name));
                continue;
            }
            QImage image;
            // canRead looks only at the start of a file, so a truncated picture can pass it and
            // fail here.
            if (!reader.read(&image) || image.isNull()) {
                emit refused(QStringLiteral("无法读取图片「%1」，未添加").arg(name));
                continue;
            }
            pictures.append({image, name});
        }
        // One signal covers the whole drop: three files with one refused give one refusal and one
        // list of two.
        if (!pictures.isEmpty())
            emit pictures_given(pictures);
        return;
    }
    if (data->hasImage()) {
        const QImage image = qvariant_cast<QImage>(data->imageData());
        if (image.isNull()) {
            emit refused(QStringLiteral("无法读取粘贴的图片"));
            return;
        }
        emit pictures_given({GivenPicture{image, QString::fromUtf16(PASTED_PICTURE_NAME)}});
        return;
    }
    if (data->hasText())
        insertPlainText(data->text());
}

} // namespace quorrin
