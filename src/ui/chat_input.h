#pragma once

// The conversation's input box: typed and pasted text as plain text, and
// pictures pasted or dropped handed on instead of being inserted.

#include <QImage>
#include <QList>
#include <QString>
#include <QTextEdit>

class QMimeData;

namespace quorrin {

// A picture given by paste or drop, decoded, with the name it is sent as.
struct GivenPicture {
    QImage image;
    QString name;
};

class ChatInput : public QTextEdit {
    Q_OBJECT
public:
    explicit ChatInput(QWidget* parent = nullptr);

    // What a paste or drop of `data` does here; also for drops on the rest
    // of the window. Pictures (image data, or local picture files) are
    // emitted with pictures_given and files that are not pictures with
    // refused; only plain text is ever inserted.
    void take_mime_data(const QMimeData* data);

signals:
    void pictures_given(const QList<quorrin::GivenPicture>& pictures);
    // One line for the status bar: why a file was not taken.
    void refused(const QString& message);

protected:
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;
};

// The name a pasted picture is sent under.
inline constexpr char16_t PASTED_PICTURE_NAME[] = u"图片.png";

} // namespace quorrin

Q_DECLARE_METATYPE(quorrin::GivenPicture)
