// Pictures pasted into the input box or dropped on the chat window: what
// the strip above the input box holds, what the status line says about
// what was refused, and the frames Enter sends (the pictures, in order,
// then the typed text).

#include "support/net_support.h"
#include "support/window_support.h"
#include "ui/attachment_strip.h"
#include "ui/chat_input.h"

#include <QClipboard>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QToolButton>
#include <QUrl>
#include <QtTest>

#include <memory>

using namespace quorrin;
using namespace quorrin::test;

namespace {

QImage _sample(QColor color)
{
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// Writes the named file into `dir`: a PNG or JPEG picture, a broken PNG
// (a PNG signature and nothing else of the format), or plain text.
QString _write_file(const QTemporaryDir& dir, const QString& name)
{
    const QString path = dir.filePath(name);
    if (name.startsWith(QLatin1String("broken"))) {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(64, 'x'));
    } else if (name.endsWith(QLatin1String(".png"))) {
        _sample(Qt::red).save(path, "PNG");
    } else if (name.endsWith(QLatin1String(".jpg"))) {
        _sample(Qt::blue).save(path, "JPG");
    } else {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write("just some notes\n");
    }
    return path;
}

// Drops `data` where a user lets go of it: on the message area, which
// hands it on to the window.
void _drop(ChatWindow& window, QMimeData* data)
{
    QWidget* target = message_view_of(window)->viewport();
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
}

} // namespace

class TestChatWindowAttachments : public QObject, private ScriptedWindowFixture {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void given_pictures_are_sent_before_the_text_data();
    void given_pictures_are_sent_before_the_text();
    void remove_button_takes_a_picture_out();
    void screenshot_of_the_strip();
};

void TestChatWindowAttachments::initTestCase()
{
    _start_case();
}

void TestChatWindowAttachments::init()
{
    QVERIFY(_start_test());
}

void TestChatWindowAttachments::given_pictures_are_sent_before_the_text_data()
{
    QTest::addColumn<bool>("paste");          // the clipboard and Ctrl+V, else a drop of files
    QTest::addColumn<QStringList>("files");   // dropped, in order
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("sent_names");   // the picture frames, in order
    QTest::addColumn<QString>("note");        // in the status line; empty: no refusal

    QTest::newRow("pasted picture data") << true << QStringList() << QStringLiteral("看这个")
                                         << QStringList{QStringLiteral("图片.png")} << QString();
    QTest::newRow("png file") << false << QStringList{"a.png"} << QString() << QStringList{"a.png"} << QString();
    QTest::newRow("jpg file with text") << false << QStringList{"b.jpg"} << QStringLiteral("配图")
                                        << QStringList{"b.jpg"} << QString();
    QTest::newRow("two files keep their order") << false << QStringList{"b.jpg", "a.png"} << QStringLiteral("两张")
                                                << QStringList{"b.jpg", "a.png"} << QString();
    QTest::newRow("text file") << false << QStringList{"notes.txt"} << QString() << QStringList()
                               << QStringLiteral("「notes.txt」不是图片，未添加");
    QTest::newRow("broken png") << false << QStringList{"broken.png"} << QString() << QStringList()
                                << QStringLiteral("「broken.png」");
    QTest::newRow("text file beside a picture") << false << QStringList{"notes.txt", "a.png"} << QStringLiteral("只有图")
                                                << QStringList{"a.png"} << QStringLiteral("「notes.txt」不是图片，未添加");
}

void TestChatWindowAttachments::given_pictures_are_sent_before_the_text()
{
    QFETCH(bool, paste);
    QFETCH(QStringList, files);
    QFETCH(QString, typed);
    QFETCH(QStringList, sent_names);
    QFETCH(QString, note);

    WindowRig rig;
    QVERIFY(_connect(rig));
    ChatPage* page = rig.page();
    page->input->setPlainText(typed);
    page->input->moveCursor(QTextCursor::End);

    auto* data = new QMimeData;
    if (paste) {
        data->setImageData(_sample(Qt::green));
        QGuiApplication::clipboard()->setMimeData(data);   // takes it over
        page->input->setFocus();
        QTest::keyClick(page->input, Qt::Key_V, Qt::ControlModifier);
    } else {
        QList<QUrl> urls;
        for (const QString& name : files)
            urls << QUrl::fromLocalFile(_write_file(*_dir, name));
        data->setUrls(urls);
        _drop(*rig.window, data);
        delete data;
    }

    QCOMPARE(page->strip->count(), int(sent_names.size()));
    QStringList held;
    for (const Attachment& a : page->strip->attachments())
        held << a.name;
    QCOMPARE(held, sent_names);
    QCOMPARE(page->strip->isVisibleTo(rig.window.get()), !sent_names.isEmpty());
    // A file is never inserted as its address.
    QCOMPARE(page->input->toPlainText(), typed);
    if (note.isEmpty())
        QVERIFY(!page->status_label->text().contains(QStringLiteral("图片")));
    else
        QVERIFY2(page->status_label->text().contains(note), qPrintable(page->status_label->text()));

    QTest::keyClick(page->input, Qt::Key_Return);
    // Each shows at once as a pending bubble; the strip and the box are empty.
    const int expected = int(sent_names.size()) + (typed.isEmpty() ? 0 : 1);
    QCOMPARE(int(rig.window->pending_bubbles()), expected);
    QCOMPARE(page->strip->count(), 0);
    QVERIFY(page->input->toPlainText().isEmpty());

    QVERIFY(_conn->send_msg(Json{{"type", "joined"}, {"cid", 7}, {"nickname", "小明"}, {"history", Json::array()}}));
    QStringList frames;
    for (int i = 0; i < expected; ++i) {
        const auto frame = _conn->read_json();
        QVERIFY(frame);
        const Json* type_of = find_member(*frame, "type");
        QVERIFY2(type_of && type_of->is_string(), to_line(*frame).c_str());
        const std::string type = type_of->get<std::string>();
        if (type == "image") {
            frames << QString::fromStdString((*frame)["name"].get<std::string>());
            const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString((*frame)["data"].get<std::string>()));
            QVERIFY(!QImage::fromData(png, "PNG").isNull());
        } else if (type == "chat") {
            frames << QStringLiteral("text:") + QString::fromStdString((*frame)["text"].get<std::string>());
        } else {
            --i;   // not one the member sends for this
        }
    }
    QStringList wanted = sent_names;
    if (!typed.isEmpty())
        wanted << QStringLiteral("text:") + typed;
    QCOMPARE(frames, wanted);
    QVERIFY(_conn->silent_for(200));
}

void TestChatWindowAttachments::remove_button_takes_a_picture_out()
{
    WindowRig rig;
    QVERIFY(_connect(rig));
    ChatPage* page = rig.page();
    auto data = std::make_unique<QMimeData>();
    data->setUrls({QUrl::fromLocalFile(_write_file(*_dir, "a.png")), QUrl::fromLocalFile(_write_file(*_dir, "b.jpg"))});
    _drop(*rig.window, data.get());
    QCOMPARE(page->strip->count(), 2);
    // The cells of earlier contents are hidden and go later; new ones show
    // once the event loop runs.
    const auto live_removes = [page] {
        QList<QToolButton*> out;
        for (QToolButton* button : page->strip->findChildren<QToolButton*>(QStringLiteral("attachment-remove")))
            if (button->parentWidget()->isVisible())
                out << button;
        return out;
    };
    QTRY_COMPARE(live_removes().size(), 2);
    const QList<QToolButton*> removes = live_removes();
    QCOMPARE(removes.size(), 2);
    QTest::mouseClick(removes.front(), Qt::LeftButton);
    QCOMPARE(page->strip->count(), 1);
    QCOMPARE(page->strip->attachments().front().name, QStringLiteral("b.jpg"));

    // Enter with only the picture sends only the picture.
    QTest::keyClick(page->input, Qt::Key_Return);
    QVERIFY(_conn->send_msg(Json{{"type", "joined"}, {"cid", 7}, {"nickname", "小明"}, {"history", Json::array()}}));
    const auto image = _conn->read_type("image");
    QVERIFY(image);
    QCOMPARE((*image)["name"], Json("b.jpg"));
    QVERIFY(_conn->silent_for(200));
}

void TestChatWindowAttachments::screenshot_of_the_strip()
{
    WindowRig rig;
    QVERIFY(_connect(rig));
    auto data = std::make_unique<QMimeData>();
    data->setUrls({QUrl::fromLocalFile(_write_file(*_dir, "a.png")), QUrl::fromLocalFile(_write_file(*_dir, "b.jpg"))});
    _drop(*rig.window, data.get());
    rig.page()->input->setPlainText(QStringLiteral("两张截图"));
    QCOMPARE(rig.page()->strip->count(), 2);
    QTRY_COMPARE(rig.page()->strip->findChildren<QLabel*>(QStringLiteral("attachment-thumb")).size(), 2);
    QTRY_VERIFY(rig.page()->strip->findChildren<QLabel*>(QStringLiteral("attachment-thumb")).front()->isVisible());
    const QImage shot = rig.window->grab().toImage();
    QVERIFY(!shot.isNull());
    // Kept for a look by hand when asked for.
    if (const QByteArray dir = qgetenv("QUORRIN_SCREENSHOT_DIR"); !dir.isEmpty())
        QVERIFY(shot.save(QString::fromLocal8Bit(dir) + QStringLiteral("/attachment_strip.png")));
    // The strip sits between the message area and the input box.
    const QRect strip = rig.page()->strip->geometry();
    QVERIFY(strip.top() >= message_view_of(*rig.window)->geometry().bottom());
    QVERIFY(strip.bottom() <= rig.page()->input->geometry().top());
}

QTEST_MAIN(TestChatWindowAttachments)
#include "tst_chat_window_attachments.moc"
