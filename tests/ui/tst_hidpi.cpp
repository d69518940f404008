// On a screen of two device pixels per pixel (scale factor 2), avatars and
// pictures are painted at the screen's density instead of being drawn at
// one and stretched, and a small picture keeps its own size.

#include "support/window_support.h"
#include "ui/avatar.h"
#include "ui/avatar_picker.h"
#include "ui/image_codec.h"

#include <QApplication>
#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// Must agree with the scale factor that main() puts in the environment; initTestCase checks that
// the application really took it.
inline constexpr qreal DPR = 2.0;

// A message area on the screen, holding one row.
struct OneRowView {
    MessageView view;
    ShownItem item;

    // The view is shown before it gets its row, but showing doesn't paint at once. Tests wait for
    // the window to be exposed before they read geometry or grab pixels.
    explicit OneRowView(MessageRow row)
    {
        view.resize(400, 300);
        view.show();
        view.messages()->append(std::move(row));
    }
};

// The box around the white pixels (the initial) of an avatar, in device
// pixels.
QRect white_box(const QImage& avatar)
{
    // Starts as a null rectangle, which the union below replaces with the first matching pixel. If
    // nothing matches it stays empty, and the caller checks for that.
    QRect box;
    for (int y = 0; y < avatar.height(); ++y)
        for (int x = 0; x < avatar.width(); ++x) {
            const QColor c = avatar.pixelColor(x, y);
            // Opaque and nearly white: this leaves out transparent corners and the blended edge
            // pixels, where the letter mixes with the background.
            if (c.alpha() == 255 && c.red() > 240 && c.green() > 240 && c.blue() > 240)
                box |= QRect(x, y, 1, 1);
        }
    return box;
}

// A picture whose every pixel differs from its neighbours: any stretching
// of a smaller copy would show.
QImage checkers(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, (x + y) % 2 ? Qt::black : Qt::white);
    return image;
}

// A picture message as JSON, readable both as an entry of a history and as a live message.
Json picture_item(int cid, double ts, const QString& b64)
{
    return Json{{"cid", cid}, {"nickname", "小红"}, {"kind", "image"}, {"image", b64.toStdString()}, {"ts", ts}};
}

} // namespace

class TestHiDpi : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void avatars_are_painted_at_the_ratio_data();
    void avatars_are_painted_at_the_ratio();
    void picker_preview_is_painted_at_the_ratio();
    void pictures_are_painted_at_the_ratio_data();
    void pictures_are_painted_at_the_ratio();
    void window_pictures_live_and_from_history();

private:
    // The data home lasts for the whole run, while the folder below it is replaced for each test.
    std::unique_ptr<TempDataHome> _home;
    std::unique_ptr<QTemporaryDir> _dir;
};

// When this fails, Qt Test runs none of the tests. A platform that ignores the scale factor is
// thus reported once here, not as a wrong size in each test.
void TestHiDpi::initTestCase()
{
    _home = std::make_unique<TempDataHome>();
    QVERIFY(_home->is_valid());
    QCOMPARE(qApp->devicePixelRatio(), DPR);
}

void TestHiDpi::init()
{
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(_dir->isValid());
}

void TestHiDpi::cleanup()
{
    _dir.reset();
}

void TestHiDpi::avatars_are_painted_at_the_ratio_data()
{
    QTest::addColumn<QString>("avatar");   // JSON
    QTest::newRow("from the nickname") << "null";
    QTest::newRow("colour") << R"({"mode":"color","color":"#EF4444","image":""})";
    // At 128x128 the source has more pixels than the 72x72 device pixels needed, so the avatar is
    // scaled down, not up.
    QTest::newRow("picture")
        << QString::fromStdString(Json{{"mode", "image"}, {"color", "#1565C0"},
                                       {"image", png_b64(checkers(128, 128)).toStdString()}}
                                      .dump());
}

void TestHiDpi::avatars_are_painted_at_the_ratio()
{
    QFETCH(QString, avatar);
    const Json spec = Json::parse(avatar.toStdString());
    MessageRow row;
    row.nickname = QStringLiteral("小明");
    row.text = QStringLiteral("你好");
    row.avatar = Avatar::from_json(spec);
    OneRowView one(row);
    QVERIFY(QTest::qWaitForWindowExposed(&one.view));
    QCOMPARE(one.view.row_geometry(0).avatar.size(), QSize(36, 36));
    // Taken from the delegate that paints the row, with the viewport's own ratio: 36 layout pixels
    // at ratio 2 make 72 device pixels.
    const QPixmap shown = one.view.painter_delegate()->avatar(*one.view.messages()->row(0),
                                                              one.view.viewport()->devicePixelRatioF());
    QCOMPARE(shown.devicePixelRatio(), DPR);
    QCOMPARE(shown.size(), QSize(72, 72));
    QCOMPARE(shown.deviceIndependentSize(), QSizeF(36, 36));
    // Stays empty for the "null" row, which makes avatar_pixmap fall back to the initial of the
    // nickname.
    std::optional<Avatar> described;
    if (spec.is_object())
        described = Avatar::from_json(spec);
    // Matching sizes alone would also accept an enlarged 36x36 avatar, so the pixels are compared
    // with one drawn directly at this ratio.
    QCOMPARE(shown.toImage(), avatar_pixmap(QStringLiteral("小明"), 36, described, DPR).toImage());

    if (!spec.is_object()) {
        // The initial keeps its size in layout pixels: twice the device
        // pixels of the avatar drawn at one.
        const QRect sharp = white_box(shown.toImage());
        const QRect plain = white_box(avatar_pixmap(QStringLiteral("小明"), 36, described).toImage());
        QVERIFY(!sharp.isEmpty() && !plain.isEmpty());
        // Smoothed edges and glyph placement don't double exactly, hence the margin of 4 device
        // pixels. An initial 15 wide at ratio one may be 26 to 34 wide here.
        QVERIFY2(std::abs(sharp.width() - 2 * plain.width()) <= 4 && std::abs(sharp.height() - 2 * plain.height()) <= 4,
                 qPrintable(QStringLiteral("%1x%2 against %3x%4")
                                .arg(sharp.width()).arg(sharp.height()).arg(plain.width()).arg(plain.height())));
    }
}

void TestHiDpi::picker_preview_is_painted_at_the_ratio()
{
    AvatarPicker picker(nullptr, 56);
    picker.set_value(Json{{"mode", "color"}, {"color", "#EF4444"}, {"image", ""}});
    QLabel* preview = nullptr;
    // The preview has no handle of its own, so it is recognised as the first label whose style
    // sheet begins with border-radius. A change to that style must be followed here.
    for (QLabel* label : picker.findChildren<QLabel*>())
        if (!preview && label->styleSheet().startsWith(QLatin1String("border-radius")))
            preview = label;
    QVERIFY(preview);
    const QPixmap shown = preview->pixmap();
    QCOMPARE(shown.devicePixelRatio(), DPR);
    QCOMPARE(shown.size(), QSize(112, 112));
}

void TestHiDpi::pictures_are_painted_at_the_ratio_data()
{
    QTest::addColumn<QSize>("input");
    QTest::addColumn<QSize>("shown");   // in layout pixels
    QTest::newRow("400x200 fitted") << QSize(400, 200) << QSize(180, 90);
    QTest::newRow("40x30 keeps its size") << QSize(40, 30) << QSize(40, 30);
    // 720 * 180 / 1280 is 101.25, cut to 101. The decoded picture is then 360x202 device pixels.
    QTest::newRow("1280x720 fitted") << QSize(1280, 720) << QSize(180, 101);
    // Wider than the 180 layout pixels of a bubble but narrower than the 360 device pixels behind
    // them. The layout size is still fitted to 180x90, and the decoded picture is brought up to
    // 360x180.
    QTest::newRow("300x150 between") << QSize(300, 150) << QSize(180, 90);
}

void TestHiDpi::pictures_are_painted_at_the_ratio()
{
    QFETCH(QSize, input);
    QFETCH(QSize, shown);
    const QImage picture = checkers(input.width(), input.height());
    // Built with the picture itself, and with it decoded for this screen.
    const auto decoded = decode_bubble_image(png_b64(picture), DPR);
    QVERIFY(decoded);
    QCOMPARE(decoded->devicePixelRatio(), DPR);
    QCOMPARE(decoded->deviceIndependentSize(), QSizeF(shown));
    QCOMPARE(decoded->size(), shown * 2);
    // Drawn into a bubble of the shown size, pixel for pixel.
    MessageRow row;
    row.kind = MessageRow::Kind::picture;
    row.nickname = QStringLiteral("小红");
    // The bubble takes its size from this field in layout pixels, while the picture set below
    // holds twice as many pixels each way.
    row.picture_size = shown;
    row.bubble_picture = *decoded;
    OneRowView one(row);
    QVERIFY(QTest::qWaitForWindowExposed(&one.view));
    const QRect bubble = one.view.row_geometry(0).bubble;
    QCOMPARE(bubble.size(), shown);
    const QImage painted = one.view.viewport()->grab().toImage();
    QCOMPARE(painted.devicePixelRatio(), DPR);
    const QPoint centre = bubble.center();
    // The bubble's corner is subtracted in layout pixels, then the offset is doubled. For a 180x90
    // bubble the centre lies (89, 44) from the corner, which is pixel (178, 88) of the decoded
    // picture.
    const QPoint in_picture = (centre - bubble.topLeft()) * 2;
    QCOMPARE(painted.pixelColor(centre * 2), decoded->pixelColor(in_picture));
}

void TestHiDpi::window_pictures_live_and_from_history()
{
    WindowRig rig;
    QVERIFY(rig.build(*_dir, QStringLiteral("小明"), 1));   // never started
    ChatWindow& window = *rig.window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.devicePixelRatioF(), DPR);

    // Enough rows that most are decoded after the first paint.
    const QString wide = png_b64(checkers(400, 200));
    const QString small = png_b64(checkers(40, 30));
    Json history = Json::array();
    for (int i = 0; i < 24; ++i)
        history.push_back(picture_item(2, 100.0 + i, i % 2 ? small : wide));
    // The window's own cid is 1, so of the two live messages below the one from cid 2 is another
    // member's and the one from cid 1 its own. Both sides of the conversation are covered.
    window.on_joined(Json{{"type", "joined"}, {"cid", 1}});
    window.on_history(std::make_shared<const std::vector<ChatItem>>(chat_items_from_json(history)));
    window.on_message(ChatItem::from_json(picture_item(2, 500.0, small)));
    window.on_message(ChatItem::from_json(picture_item(1, 501.0, wide)));
    // Pictures are decoded after their rows are added, so the sizes can be checked once none is
    // pending.
    QTRY_COMPARE(window.pictures_pending(), std::size_t(0));

    const auto items = shown_items(window);
    QCOMPARE(items.size(), std::size_t(26));
    for (size_t i = 0; i < items.size(); ++i) {
        // Repeats the order above: in the 24 history rows odd ones are small, then row 24 is the
        // small live picture and row 25 the wide one.
        const bool is_small = i < 24 ? i % 2 == 1 : i == 24;
        const QSize shown = is_small ? QSize(40, 30) : QSize(180, 90);
        QVERIFY(has_picture(items[i]));
        const QImage painted = shown_picture(items[i]);
        const QString row = QString::number(i);
        QVERIFY2(painted.devicePixelRatio() == DPR, qPrintable(row));
        QVERIFY2(painted.size() == shown * 2, qPrintable(row));
        const QSize box = item_geometry(items[i]).bubble.size();
        QVERIFY2(box == shown, qPrintable(row + QStringLiteral(": %1x%2").arg(box.width()).arg(box.height())));
        QVERIFY2(avatar_image(items[i]).devicePixelRatio() == DPR, qPrintable(row));
    }
}

// Written out instead of using QTEST_MAIN, because Qt reads the scale factor while the application
// object is constructed and the variable has to be set before that.
int main(int argc, char** argv)
{
    // Before the application exists: the scale of every screen.
    qputenv("QT_SCALE_FACTOR", "2");
    QApplication app(argc, argv);
    TestHiDpi test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_hidpi.moc"
