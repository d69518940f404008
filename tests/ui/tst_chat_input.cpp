// Pasting and dropping into the input box, with real mime data: pictures
// are handed on, never inserted; other files are refused with a line;
// text stays plain. And the strip that holds the pictures to send.

#include "support/ui_support.h"
#include "ui/attachment_strip.h"
#include "ui/chat_input.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <QUrl>
#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

// The paste and drop tests read the box's text and its pictures_given and refused signals. The
// strip tests call AttachmentStrip directly, so nothing here joins the box to the strip.
class TestChatInput : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void paste_data();
    void paste();
    void drop_of_files_data();
    void drop_of_files();
    void strip_encodes_and_refuses_data();
    void strip_encodes_and_refuses();
    void strip_remove_button_removes_its_picture();

private:
    QString _write(const QString& name, const QByteArray& bytes);
    QTemporaryDir _dir;
};

void TestChatInput::initTestCase()
{
    QVERIFY(_dir.isValid());
    // The spies keep signal arguments as QVariant, which needs this list type known to the
    // meta-type system; it is registered before the first spy is made.
    qRegisterMetaType<QList<GivenPicture>>();
}

// Returns the full path, or an empty string if opening fails or fewer bytes are written. Callers
// put the result in QVERIFY, which cannot be used here because it returns without a value. An
// existing file is overwritten, so each row of a test can write the same names again.
QString TestChatInput::_write(const QString& name, const QByteArray& bytes)
{
    QFile file(_dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return file.fileName();
}

void TestChatInput::paste_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("typed");      // what the box holds afterwards
    QTest::addColumn<int>("pictures");
    QTest::newRow("picture on the clipboard") << "image" << "" << 1;
    // The tags are part of the text and must appear in the box as typed characters, not as bold.
    QTest::newRow("plain text") << "text" << "你好 <b>世界</b>" << 0;
    QTest::newRow("rich text pastes as plain") << "html" << "粗体 and link" << 0;
    // The address ends in .png, yet it is not a local file, so it goes in as text and no picture
    // is handed on.
    QTest::newRow("a web address is text") << "web" << "https://example.com/a.png" << 0;
}

void TestChatInput::paste()
{
    QFETCH(QString, kind);
    QFETCH(QString, typed);
    QFETCH(int, pictures);
    ChatInput input;
    QSignalSpy given(&input, &ChatInput::pictures_given);
    // Created on the heap without a delete, because the clipboard takes ownership in
    // setMimeData().
    auto* data = new QMimeData;
    if (kind == "image")
        data->setImageData(solid_image(40, 30, Qt::blue));
    else if (kind == "text")
        data->setText(QStringLiteral("你好 <b>世界</b>"));
    else if (kind == "web") {
        data->setUrls({QUrl("https://example.com/a.png")});
        data->setText(QStringLiteral("https://example.com/a.png"));
    } else {
        // Offers the same content in both forms; the box has to pick the plain one.
        data->setHtml(QStringLiteral("<b>粗体</b> and <a href=\"https://example.com\">link</a>"));
        data->setText(QStringLiteral("粗体 and link"));
    }
    QApplication::clipboard()->setMimeData(data);
    input.show();
    input.setFocus();
    // Pasting by key press takes the path a user takes, including the box's own handling of the
    // shortcut.
    QTest::keyClick(&input, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(input.toPlainText(), typed);
    // Nothing but plain characters went in: no picture, no formatting.
    QVERIFY(!input.toHtml().contains("<img"));
    // toHtml() writes bold text as font-weight:700, so a formatted paste of the html row would
    // show here.
    QVERIFY(!input.toHtml().contains("font-weight:700"));
    // One paste gives one signal, and a paste without pictures gives none, not one with an empty
    // list.
    QCOMPARE(given.count(), pictures ? 1 : 0);
    if (pictures) {
        const auto list = given.at(0).at(0).value<QList<GivenPicture>>();
        QCOMPARE(list.size(), pictures);
        QCOMPARE(list.front().image.size(), QSize(40, 30));
        // A clipboard image has no file name, so the box supplies a fixed one.
        QCOMPARE(list.front().name, QString::fromUtf16(PASTED_PICTURE_NAME));
    }
}

void TestChatInput::drop_of_files_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("given");     // names of the pictures handed on
    QTest::addColumn<int>("refusals");
    QTest::newRow("one png") << QStringList{"a.png"} << QStringList{"a.png"} << 0;
    QTest::newRow("png and jpg") << QStringList{"a.png", "b.jpg"} << QStringList{"a.png", "b.jpg"} << 0;
    QTest::newRow("a text file") << QStringList{"notes.txt"} << QStringList() << 1;
    QTest::newRow("a broken png") << QStringList{"broken.png"} << QStringList() << 1;
    // The refused file comes first, which shows that it does not stop the picture after it from
    // being handed on.
    QTest::newRow("picture and text file") << QStringList{"notes.txt", "a.png"} << QStringList{"a.png"} << 1;
}

void TestChatInput::drop_of_files()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, given);
    QFETCH(int, refusals);
    const QByteArray png = encoded(solid_image(20, 10, Qt::red), "PNG");
    QVERIFY(!_write("a.png", png).isEmpty());
    QVERIFY(!_write("b.jpg", encoded(solid_image(16, 16, Qt::green), "JPEG")).isEmpty());
    QVERIFY(!_write("notes.txt", "just some text\n").isEmpty());
    // A PNG starts with an 8-byte signature and a 25-byte header chunk, 33 bytes together. Cutting
    // at 40 leaves a valid start but no pixel data, so the file must be decoded to be found
    // broken.
    QVERIFY(!_write("broken.png", png.left(40)).isEmpty());

    ChatInput input;
    input.resize(300, 100);
    input.show();
    QVERIFY(QTest::qWaitForWindowExposed(&input));
    QSignalSpy pictures(&input, &ChatInput::pictures_given);
    QSignalSpy refused(&input, &ChatInput::refused);
    // Lives on the stack, since drag events merely point to their mime data; it has to outlive the
    // three events below.
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& f : files)
        urls << QUrl::fromLocalFile(_dir.filePath(f));
    data.setUrls(urls);
    // File managers send the paths as text too: it must not go in.
    QStringList lines;
    for (const QUrl& url : urls)
        lines << url.toString();
    data.setText(lines.join('\n'));

    // A real drag and drop on the box.
    const QPoint at(20, 20);
    // Enter, move and drop follow the order of a real drag, and go to the viewport because that is
    // the widget under the pointer in a scroll area.
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(input.viewport(), &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(input.viewport(), &move);
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(input.viewport(), &drop);

    QCOMPARE(input.toPlainText(), QString());
    QCOMPARE(refused.count(), refusals);
    // A refusal is meant to be shown as one line, so it may not contain a line break.
    for (const auto& args : refused)
        QVERIFY(!args.at(0).toString().contains('\n'));
    // Names are gathered over all signals, so it does not matter whether the pictures arrive
    // together or one by one, but their order has to match the dropped files.
    QStringList names;
    for (const auto& args : pictures)
        for (const GivenPicture& p : args.at(0).value<QList<GivenPicture>>()) {
            QVERIFY(!p.image.isNull());
            names << p.name;
        }
    QCOMPARE(names, given);
}

void TestChatInput::strip_encodes_and_refuses_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<qint64>("max_bytes");
    QTest::addColumn<bool>("added");
    QTest::newRow("small picture") << solid_image(50, 40, Qt::red) << qint64(MAX_IMAGE_BYTES) << true;
    QTest::newRow("null picture") << QImage() << qint64(MAX_IMAGE_BYTES) << false;
    // The limit of 10 bytes is below what any PNG needs, as its signature and header chunk alone
    // take 33.
    QTest::newRow("too large once encoded") << solid_image(50, 40, Qt::red) << qint64(10) << false;
}

void TestChatInput::strip_encodes_and_refuses()
{
    QFETCH(QImage, image);
    QFETCH(qint64, max_bytes);
    QFETCH(bool, added);
    AttachmentStrip strip(nullptr, max_bytes);
    QSignalSpy refused(&strip, &AttachmentStrip::refused);
    QCOMPARE(strip.add_picture(image, "p.png"), added);
    QCOMPARE(strip.count(), added ? 1 : 0);
    QCOMPARE(refused.count(), added ? 0 : 1);
    // With a null ancestor this equals isVisible(). The test does not show the strip, so the strip
    // has to appear by itself with its first picture and stay hidden after a refusal.
    QCOMPARE(strip.isVisibleTo(nullptr), added);
    if (!added)
        return;
    // take_all() hands the pictures over and empties the strip, as the count of 0 at the end
    // confirms.
    const std::vector<EncodedImage> sent = strip.take_all();
    QCOMPARE(sent.size(), std::size_t(1));
    QCOMPARE(sent[0].name, QString("p.png"));
    QImage back;
    // Undoes the encoding to show that the text is base64 of a readable PNG with the original
    // dimensions.
    QVERIFY(back.loadFromData(QByteArray::fromBase64(sent[0].data_b64.toLatin1()), "PNG"));
    QCOMPARE(back.size(), image.size());
    QCOMPARE(strip.count(), 0);
}

void TestChatInput::strip_remove_button_removes_its_picture()
{
    AttachmentStrip strip;
    QVERIFY(strip.add_picture(solid_image(10, 10, Qt::red), "a.png"));
    QVERIFY(strip.add_picture(solid_image(10, 10, Qt::green), "b.png"));
    QVERIFY(strip.add_picture(solid_image(10, 10, Qt::blue), "c.png"));
    strip.show();
    // Cells replaced while adding wait for deferred deletion, and findChildren() would still
    // return their buttons. Carrying out the deletions first leaves the three current ones.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QList<QToolButton*> removes = strip.findChildren<QToolButton*>("attachment-remove");
    QCOMPARE(removes.size(), 3);
    // The buttons are in the order the pictures were added, so index 1 belongs to b.png; a.png and
    // c.png must remain in that order.
    QTest::mouseClick(removes.at(1), Qt::LeftButton);
    QCOMPARE(strip.count(), 2);
    QCOMPARE(strip.attachments()[0].name, QString("a.png"));
    QCOMPARE(strip.attachments()[1].name, QString("c.png"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);   // the old cells go
    // Searches again, because the pointers in removes may belong to cells that were just deleted.
    QCOMPARE(strip.findChildren<QToolButton*>("attachment-remove").size(), 2);
}

QTEST_MAIN(TestChatInput)
#include "tst_chat_input.moc"
