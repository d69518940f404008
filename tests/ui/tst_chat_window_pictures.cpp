// Pictures of a history: each bubble is built at its final size at once,
// those the first paint shows come decoded, the others are filled later by
// worker threads with exactly the pixels a bubble built with the decoded
// picture shows; emptying the area or closing the window while they decode
// is safe.

#include "config/files.h"
#include "support/net_support.h"
#include "support/window_support.h"
#include "ui/image_codec.h"

#include <QRandomGenerator>
#include <QScrollBar>
#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {

Json picture_row(double ts, const QString& b64)
{
    return Json{{"cid", 2}, {"nickname", "小红"}, {"kind", "image"}, {"image", b64.toStdString()}, {"ts", ts}};
}

Json text_row(double ts, const char* text)
{
    return Json{{"cid", 2}, {"nickname", "小红"}, {"kind", "text"}, {"text", text}, {"ts", ts}};
}

Json joined(int cid, const Json& history)
{
    return Json{{"type", "joined"}, {"cid", cid}, {"nickname", "小明"}, {"history", history}};
}

// Noise does not compress: its Base64 is far longer than any header.
QImage noise_image(int width, int height, quint32 seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator rng(seed);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = 0xFF000000u | (rng.generate() & 0xFFFFFFu);
    }
    return image;
}

QColor colour_of(int i)
{
    return QColor::fromHsv((i * 37) % 360, 200, 220);
}

// The picture decoded at once to bubble size: the reference every bubble
// must end up with.
QImage reference_picture(const QString& b64)
{
    const auto image = decode_bubble_image(b64);
    return image ? *image : QImage();
}

} // namespace

class TestChatWindowPictures : public QObject, private ScriptedWindowFixture {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void history_pictures_end_up_as_if_decoded_at_once_data();
    void history_pictures_end_up_as_if_decoded_at_once();
    void header_that_reads_with_pixels_that_do_not();
    void clearing_while_pictures_decode();
    void closing_while_pictures_decode();

private:
    // A history of `count` pictures (three of them noise, long texts), a
    // text row after every fourth.
    static Json _many_pictures(int count, std::vector<QString>* texts);
};

void TestChatWindowPictures::initTestCase()
{
    _start_case();
}

void TestChatWindowPictures::init()
{
    QVERIFY(_start_test());
}

Json TestChatWindowPictures::_many_pictures(int count, std::vector<QString>* texts)
{
    Json history = Json::array();
    for (int i = 0; i < count; ++i) {
        const QImage image = i % 7 == 3 ? noise_image(220 + i, 200, quint32(i))
                                        : solid_image(100 + 13 * i, 60 + 7 * i, colour_of(i));
        const QString b64 = png_b64(image);
        if (texts)
            texts->push_back(b64);
        history.push_back(picture_row(1000.0 + i, b64));
        if (i % 4 == 3)
            history.push_back(text_row(1000.5 + i, "一行字"));
    }
    return history;
}

void TestChatWindowPictures::history_pictures_end_up_as_if_decoded_at_once_data()
{
    QTest::addColumn<bool>("auto_scroll");
    QTest::newRow("view follows the end") << true;
    QTest::newRow("view stays") << false;
}

void TestChatWindowPictures::history_pictures_end_up_as_if_decoded_at_once()
{
    QFETCH(bool, auto_scroll);
    WindowRig rig;
    QVERIFY(_connect(rig));
    rig.window->auto_scroll = auto_scroll;
    constexpr int COUNT = 16;
    std::vector<QString> texts;
    const Json history = _many_pictures(COUNT, &texts);

    // Right after the window drew the history (this handler runs after the
    // window's): every picture bubble has its final size, and those in view
    // already show their pixels.
    std::vector<QImage> at_once;
    std::vector<QSize> sizes_at_once;
    QObject::connect(rig.client.get(), &ChatClient::history_received, rig.window.get(), [&] {
        for (const ShownItem& item : shown_items(*rig.window)) {
            if (has_picture(item)) {
                at_once.push_back(shown_picture(item));
                sizes_at_once.push_back(picture_size(item));
            }
        }
    });
    QVERIFY(_conn->send_msg(joined(1, history)));
    QTRY_COMPARE(int(at_once.size()), COUNT);
    std::vector<QImage> reference;
    for (int i = 0; i < COUNT; ++i) {
        reference.push_back(reference_picture(texts[size_t(i)]));
        QCOMPARE(sizes_at_once[size_t(i)], reference.back().deviceIndependentSize().toSize());
    }
    // Most are off screen and came as stand-ins, to be filled later.
    int stand_ins = 0;
    for (int i = 0; i < COUNT; ++i)
        stand_ins += at_once[size_t(i)] != reference[size_t(i)] ? 1 : 0;
    QVERIFY(stand_ins > COUNT / 2);
    // With the view at the end, the last picture is on screen; else the
    // first.
    if (auto_scroll)
        QCOMPARE(at_once.back(), reference.back());
    else
        QCOMPARE(at_once.front(), reference.front());

    QTRY_COMPARE(rig.window->pictures_pending(), std::size_t(0));
    std::vector<QImage> shown;
    for (const ShownItem& item : shown_items(*rig.window))
        if (has_picture(item))
            shown.push_back(shown_picture(item));
    QCOMPARE(int(shown.size()), COUNT);
    for (int i = 0; i < COUNT; ++i)
        QCOMPARE(shown[size_t(i)], reference[size_t(i)]);

    QScrollBar* bar = message_view_of(*rig.window)->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);
    if (auto_scroll)
        QTRY_COMPARE(bar->value(), bar->maximum());
    else
        QCOMPARE(bar->value(), 0);
}

void TestChatWindowPictures::header_that_reads_with_pixels_that_do_not()
{
    // A PNG cut in the middle of its pixel data: its header gives the size,
    // its pixels never decode. In view and out of it, the bubble keeps the
    // picture's size and is drawn as an empty bubble, not left a hole; a
    // text that is no picture at all is an empty text bubble, as always.
    WindowRig rig;
    QVERIFY(_connect(rig));
    const QByteArray whole = encoded(noise_image(300, 200, 5));
    const QString cut = QString::fromLatin1(whole.left(whole.size() / 2).toBase64());
    QVERIFY(cut.size() > 70000);   // long enough that only its start is read first
    Json history = Json::array();
    history.push_back(picture_row(1.0, cut));
    history.push_back(picture_row(2.0, QString::fromLatin1(QByteArray("no picture").toBase64())));
    for (const Json& row : _many_pictures(12, nullptr))
        history.push_back(row);
    history.push_back(picture_row(3.0, cut));
    QVERIFY(_conn->send_msg(joined(1, history)));
    QTRY_COMPARE(shown_count(*rig.window), int(history.size()));
    QTRY_COMPARE(rig.window->pictures_pending(), std::size_t(0));
    const auto items = shown_items(*rig.window);
    for (const ShownItem& item : {items.front(), items.back()}) {
        // The bubble keeps the picture's size and shows no picture in it.
        QCOMPARE(picture_size(item), QSize(180, 120));
        QVERIFY(shown_picture(item).isNull());
        QVERIFY(item.row()->picture_failed);
        const QRect bubble = item_geometry(item).bubble;
        QCOMPARE(bubble.size(), QSize(180, 120));
    }
    // The one in view shows a bubble's frame where its picture would be:
    // its edge is not the area's background beside it.
    const QRect last = item_geometry(items.back()).bubble;
    const QImage shot = grab_messages(*rig.window);
    const qreal dpr = shot.devicePixelRatio();
    const auto at = [&](int x, int y) { return shot.pixelColor(QPoint(int(x * dpr), int(y * dpr))); };
    QVERIFY(at(last.left(), last.center().y()) != at(last.left() - 2, last.center().y()));
    QCOMPARE(item_text(items[1]), QString());
}

void TestChatWindowPictures::clearing_while_pictures_decode()
{
    WindowRig rig;
    QVERIFY(_connect(rig));
    const Json history = _many_pictures(16, nullptr);
    bool cleared = false;
    QMetaObject::Connection once;
    once = QObject::connect(rig.client.get(), &ChatClient::history_received, rig.window.get(), [&] {
        // At once, while the workers have most pictures still to do.
        QObject::disconnect(once);
        rig.window->clear_messages();
        cleared = true;
    });
    QVERIFY(_conn->send_msg(joined(1, history)));
    QTRY_VERIFY(cleared);
    QCOMPARE(rig.window->pictures_pending(), std::size_t(0));
    QTRY_COMPARE(shown_count(*rig.window), 0);
    // Decodes that were running deliver into nothing; give them the time.
    QTest::qWait(300);
    QCOMPARE(shown_count(*rig.window), 0);
    // The next history is drawn and filled as usual.
    std::vector<QString> texts;
    QVERIFY(_conn->send_msg(joined(1, _many_pictures(8, &texts))));
    QTRY_COMPARE(shown_count(*rig.window), 10);
    QTRY_COMPARE(rig.window->pictures_pending(), std::size_t(0));
    QCOMPARE(shown_picture(shown_items(*rig.window).front()), reference_picture(texts.front()));
}

void TestChatWindowPictures::closing_while_pictures_decode()
{
    // The window goes while its workers decode; they must neither touch it
    // nor outlive what they use (the sanitizer builds watch this).
    WindowRig rig;
    QVERIFY(_connect(rig));
    std::size_t pending = 0;
    bool closed = false;
    QObject::connect(rig.client.get(), &ChatClient::history_received, rig.client.get(), [&] {
        pending = rig.window->pictures_pending();
        rig.window.reset();
        closed = true;
    });
    QVERIFY(_conn->send_msg(joined(1, _many_pictures(16, nullptr))));
    QTRY_VERIFY(closed);
    QVERIFY(pending > 0);
    // Results that were on their way arrive at nothing.
    QTest::qWait(300);
}

QTEST_MAIN(TestChatWindowPictures)
#include "tst_chat_window_pictures.moc"
