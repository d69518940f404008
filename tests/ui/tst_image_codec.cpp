// Pictures sent and received in the conversation: what is refused, how
// large pictures are scaled, and that a bad picture never becomes one.

#include "config/constants.h"
#include "support/ui_support.h"
#include "ui/image_codec.h"
#include "ui/picture_loader.h"

#include <QFile>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// Noise does not compress, so its PNG is about 3 bytes per pixel.
QImage noise_image(int width, int height)
{
    // The fixed seed gives the same pixels on each run, so the PNG sizes that the limits in the
    // tests rely on don't drift.
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator rng(42);
    for (int y = 0; y < height; ++y) {
        // Format_RGB32 stores each pixel in 32 bits with lines aligned to match, so a line can be
        // written as quint32. The top byte is set to 0xFF, as the format expects.
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = 0xFF000000u | (rng.generate() & 0xFFFFFFu);
    }
    return image;
}

// Smooth colour ramps with a little texture: what photos look like to zlib.
QImage soft_gradient(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator rng(9);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const quint32 r = quint32(x * 255 / width), g = quint32(y * 255 / height);
            // At most 63 + 3 = 66, so blue stays within its byte and can't spill into green when
            // the channels are joined below.
            const quint32 b = quint32((x + y) % 64 + rng.bounded(4));
            line[x] = 0xFF000000u | r << 16 | g << 8 | b;
        }
    }
    return image;
}

// The format is given, so bytes that aren't PNG leave a null image and the caller's size
// comparison fails.
QImage decoded_png(const QString& b64)
{
    QImage image;
    image.loadFromData(QByteArray::fromBase64(b64.toLatin1()), "PNG");
    return image;
}

} // namespace

class TestImageCodec : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test, but the folder is shared by the whole run: a file written under a
    // name already used replaces the earlier one.
    void init() { QVERIFY(_dir.isValid()); }

    void scales_only_pictures_larger_than_the_limit_data();
    void scales_only_pictures_larger_than_the_limit();
    void area_fit_data();
    void area_fit();
    void steps_down_until_the_png_fits_data();
    void steps_down_until_the_png_fits();
    void sends_png_under_the_file_own_name_data();
    void sends_png_under_the_file_own_name();
    void sends_gif_as_png();
    void refuses_what_is_not_a_picture_data();
    void refuses_what_is_not_a_picture();
    void refuses_png_larger_than_the_limit();
    void size_limit_is_inclusive_data();
    void size_limit_is_inclusive();
    void default_png_decides_when_the_fast_one_is_too_large();
    void base64_agrees_with_the_lenient_decoder();
    void decoding_bad_text_gives_no_picture_data();
    void decoding_bad_text_gives_no_picture();
    void decodes_whole_picture_and_bubble_sized_picture();
    void bubble_size_data();
    void bubble_size();
    void received_picture_above_the_limit_is_not_decoded_data();
    void received_picture_above_the_limit_is_not_decoded();
    void head_of_a_long_picture_data();
    void head_of_a_long_picture();

private:
    // Returns an empty path when the image can't be written, so callers can tell a failed setup
    // from a refusal by the codec.
    QString _write(const QString& name, const QImage& image, const char* format)
    {
        const QString path = _dir.filePath(name);
        QImageWriter writer(path, format);
        if (!writer.write(image))
            return {};
        return path;
    }
    QTemporaryDir _dir;
};

void TestImageCodec::scales_only_pictures_larger_than_the_limit_data()
{
    QTest::addColumn<QSize>("given");
    QTest::addColumn<QSize>("sent");
    QTest::newRow("wide 2560x1440 keeps the size every copy shows") << QSize(2560, 1440) << QSize(1280, 720);
    QTest::newRow("tall 1000x2000 keeps the size every copy shows") << QSize(1000, 2000) << QSize(640, 1280);
    // Up to three times as long as wide, the long side is brought to 1280: 1200 * 1280 / 3600 is
    // 426.67, cut to 426.
    QTest::newRow("3:1 is still by the long side") << QSize(1200, 3600) << QSize(426, 1280);
    // One pixel past 3:1 the area decides instead. With room for 1280 * 1280 = 1,638,400 pixels
    // the factor is sqrt(1638400 / (1200 * 3601)), about 0.6158, which gives 738x2217. The picture
    // comes out larger than its neighbour above, since a narrow strip would be unreadable at a
    // long side of 1280.
    QTest::newRow("past 3:1 by the area") << QSize(1200, 3601) << QSize(738, 2217);
    QTest::newRow("tall screenshot 1080x7000") << QSize(1080, 7000) << QSize(502, 3258);
    QTest::newRow("exactly 1280x1280") << QSize(1280, 1280) << QSize(1280, 1280);
    // Both limits are inclusive: 1280x1280 goes out as it is, and one pixel more each way is
    // scaled.
    QTest::newRow("one above 1281x1281") << QSize(1281, 1281) << QSize(1280, 1280);
    // The area is far below its limit here, so the long side alone forces scaling: 10 * 4096 /
    // 5000 is 8.19, cut to 8.
    QTest::newRow("long side limit 5000x10") << QSize(5000, 10) << QSize(4096, 8);
    QTest::newRow("at the long side 4096x10") << QSize(4096, 10) << QSize(4096, 10);
    QTest::newRow("small 3x2") << QSize(3, 2) << QSize(3, 2);
}

void TestImageCodec::scales_only_pictures_larger_than_the_limit()
{
    QFETCH(QSize, given);
    QFETCH(QSize, sent);
    // A single colour compresses to very little, so the byte limit can't interfere and the result
    // depends on the dimensions alone.
    const QString path = _write(QStringLiteral("pic.png"),
                                solid_image(given.width(), given.height(), Qt::red), "PNG");
    QVERIFY(!path.isEmpty());
    const auto encoded = encode_image_file(path);
    QVERIFY(encoded);
    QCOMPARE(decoded_png(encoded->data_b64).size(), sent);
}

void TestImageCodec::area_fit_data()
{
    QTest::addColumn<QSize>("given");
    QTest::addColumn<QSize>("fitted");
    QTest::newRow("tall screenshot keeps a readable width") << QSize(1080, 7000) << QSize(502, 3258);
    QTest::newRow("square above the area") << QSize(3000, 3000) << QSize(1280, 1280);
    QTest::newRow("wide panorama") << QSize(8000, 1000) << QSize(3620, 452);
    // The area alone would allow a factor of 0.64, leaving a length of 12800. The long side needs
    // the smaller factor 4096 / 20000, and 200 wide becomes 40.96, cut to 40.
    QTest::newRow("very long strip by its long side") << QSize(200, 20000) << QSize(40, 4096);
    QTest::newRow("tiny is never enlarged") << QSize(1, 1) << QSize(1, 1);
    QTest::newRow("huge") << QSize(30000, 30000) << QSize(1280, 1280);
    // The width would scale to 0.04 and is held at one pixel; a size with a zero side could not be
    // encoded.
    QTest::newRow("one pixel wide and very long") << QSize(1, 100000) << QSize(1, 4096);
}

void TestImageCodec::area_fit()
{
    QFETCH(QSize, given);
    QFETCH(QSize, fitted);
    // The namespace is needed: inside the class, the test slot of the same name hides the
    // function.
    const QSize got = quorrin::area_fit(given);
    QCOMPARE(got, fitted);
    // Multiplied in 64 bits, so an oversized result would be caught here instead of overflowing
    // int.
    QVERIFY(qint64(got.width()) * got.height() <= MAX_IMAGE_AREA);
    QVERIFY(qMax(got.width(), got.height()) <= MAX_IMAGE_SIDE);
    // The last size tried is what earlier versions send.
    const std::vector<QSize> sizes = sending_sizes(given);
    // The candidate sizes start with the area fit, the largest, and end with one whose sides are
    // both within MAX_IMAGE_DIM.
    QCOMPARE(sizes.front(), fitted);
    QVERIFY(sizes.back().width() <= MAX_IMAGE_DIM && sizes.back().height() <= MAX_IMAGE_DIM);
}

void TestImageCodec::steps_down_until_the_png_fits_data()
{
    // Noise of 400x2600 is about 3.1 MB as PNG, 300x1950 about 1.8 MB and
    // 196x1280 (the size earlier versions send) about 0.8 MB.
    QTest::addColumn<qint64>("max_bytes");
    QTest::addColumn<QSize>("sent");
    QTest::newRow("fits whole") << qint64(8'000'000) << QSize(400, 2600);
    // 2.5 MB is too little for the full 3.1 MB and enough for the next size, which is three
    // quarters of each side.
    QTest::newRow("one step down") << qint64(2'500'000) << QSize(300, 1950);
    // Below the 1.8 MB of the middle size, so the search goes on to the last one: 400 * 1280 /
    // 2600 is 196.9, cut to 196.
    QTest::newRow("only the earlier size fits") << qint64(850'000) << QSize(196, 1280);
    // An invalid size marks the row that expects no PNG at all.
    QTest::newRow("nothing fits") << qint64(100'000) << QSize();
}

void TestImageCodec::steps_down_until_the_png_fits()
{
    QFETCH(qint64, max_bytes);
    QFETCH(QSize, sent);
    const auto png = png_for_sending(noise_image(400, 2600), max_bytes);
    QCOMPARE(png.has_value(), sent.isValid());
    if (!png)
        return;
    QVERIFY(png->size() <= max_bytes);
    QImage image;
    QVERIFY(image.loadFromData(*png, "PNG"));
    QCOMPARE(image.size(), sent);
}

void TestImageCodec::sends_png_under_the_file_own_name_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("format");
    QTest::newRow("jpeg") << QStringLiteral("cat.jpg") << QByteArray("JPG");
    QTest::newRow("bmp") << QStringLiteral("图 片.bmp") << QByteArray("BMP");
    // The emoji lies outside the basic plane and takes two UTF-16 units in a QString, so a name
    // handled unit by unit could be damaged.
    QTest::newRow("astral name") << QStringLiteral("😀.png") << QByteArray("PNG");
}

void TestImageCodec::sends_png_under_the_file_own_name()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, format);
    // Qt lists its formats in lower case, hence toLower(). JPEG comes from a plugin that an
    // installation may lack; the row is then skipped, not failed.
    if (!QImageWriter::supportedImageFormats().contains(format.toLower()))
        QSKIP("this Qt cannot write the format");
    const QString path = _write(name, solid_image(40, 30, Qt::blue), format.constData());
    QVERIFY(!path.isEmpty());
    const auto encoded = encode_image_file(path);
    QVERIFY(encoded);
    // The name keeps its .jpg or .bmp ending although the bytes are now PNG, as the signature
    // check below shows.
    QCOMPARE(encoded->name, name);
    const QByteArray bytes = QByteArray::fromBase64(encoded->data_b64.toLatin1());
    QVERIFY(bytes.startsWith("\x89PNG\r\n\x1a\n"));
    // Standard padded Base64, plain ASCII.
    QCOMPARE(encoded->data_b64, QString::fromLatin1(bytes.toBase64()));
    QCOMPARE(decoded_png(encoded->data_b64).size(), QSize(40, 30));
}

void TestImageCodec::sends_gif_as_png()
{
    // Qt reads GIF but cannot write it: a 1x1 GIF made by hand.
    static const char gif[] = "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00"
                              "!\xf9\x04\x00\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00"
                              "\x00\x02\x02D\x01\x00;";
    const QString path = _dir.filePath(QStringLiteral("dot.gif"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // sizeof counts the terminating zero, which isn't part of the file. The length can't come from
    // strlen, because the data contains zero bytes.
    file.write(gif, sizeof(gif) - 1);
    // Closed before encoding, so that buffered bytes have reached the disk when the codec opens
    // the file.
    file.close();
    const auto encoded = encode_image_file(path);
    QVERIFY(encoded);
    QCOMPARE(encoded->name, QStringLiteral("dot.gif"));
    QCOMPARE(decoded_png(encoded->data_b64).size(), QSize(1, 1));
}

void TestImageCodec::refuses_what_is_not_a_picture_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("text named .png") << QByteArray("hello, not a picture\n");
    QTest::newRow("empty file") << QByteArray();
    // The PNG signature and header chunk take 33 bytes, so this cut falls inside the header. The
    // ending of the name is no help: the content has to decode.
    QTest::newRow("truncated png") << encoded(solid_image(50, 50, Qt::green)).left(30);
}

void TestImageCodec::refuses_what_is_not_a_picture()
{
    QFETCH(QByteArray, content);
    const QString path = _dir.filePath(QStringLiteral("fake.png"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    QVERIFY(!encode_image_file(path));
    QVERIFY(!encode_image_file(_dir.filePath(QStringLiteral("missing.png"))));
}

void TestImageCodec::refuses_png_larger_than_the_limit()
{
    // 1280x1280 of noise stays 1280x1280 and its PNG (~4.9 MB) is above
    // MAX_IMAGE_BYTES; the same noise at 1000x1000 (~3 MB) is below it.
    const QString big = _write(QStringLiteral("big.png"), noise_image(1280, 1280), "PNG");
    QVERIFY(!big.isEmpty());
    QVERIFY(!encode_image_file(big));
    const QString fits = _write(QStringLiteral("fits.png"), noise_image(1000, 1000), "PNG");
    const auto encoded = encode_image_file(fits);
    QVERIFY(encoded);
    // The limit applies to the PNG bytes. The Base64 text that carries them is about a third
    // longer.
    QVERIFY(QByteArray::fromBase64(encoded->data_b64.toLatin1()).size() <= MAX_IMAGE_BYTES);
}

void TestImageCodec::size_limit_is_inclusive_data()
{
    QTest::addColumn<QImage>("image");
    QTest::newRow("noise") << noise_image(64, 64);
    QTest::newRow("soft gradient") << soft_gradient(96, 96);
}

void TestImageCodec::size_limit_is_inclusive()
{
    // A picture is sent when either of its two PNG encodings fits, so the
    // limit falls at the smaller of them.
    QFETCH(QImage, image);
    const auto fast = png_at_quality(image, PNG_FAST_QUALITY);
    const auto standard = png_at_quality(image, PNG_DEFAULT_QUALITY);
    QVERIFY(fast && standard);
    // With ample room the fast encoding is returned, even where the default one would be smaller.
    // The default effort matters once the fast result is over the limit.
    const auto unlimited = png_for_sending(image, MAX_IMAGE_BYTES);
    QVERIFY(unlimited);
    QCOMPARE(*unlimited, *fast);
    const qint64 size = std::min(fast->size(), standard->size());
    QVERIFY(png_for_sending(image, size + 1));
    const auto at_limit = png_for_sending(image, size);
    QVERIFY(at_limit);
    QCOMPARE(at_limit->size(), size);
    // No smaller size is tried for pictures this small, so one byte less than the better encoding
    // means refusal.
    QVERIFY(!png_for_sending(image, size - 1));
}

void TestImageCodec::default_png_decides_when_the_fast_one_is_too_large()
{
    // A soft gradient compresses better with the default effort: a limit
    // between its two sizes still lets it through, as the default PNG.
    const QImage image = soft_gradient(96, 96);
    const auto fast = png_at_quality(image, PNG_FAST_QUALITY);
    const auto standard = png_at_quality(image, PNG_DEFAULT_QUALITY);
    QVERIFY(fast && standard);
    // Checks the premise: were the fast PNG the smaller one, the limits below would no longer
    // separate the two encodings.
    QVERIFY2(standard->size() < fast->size(), "the picture must be one the default effort shrinks");
    const auto sent = png_for_sending(image, standard->size());
    QVERIFY(sent);
    QCOMPARE(*sent, *standard);
    // The fast result exactly at the limit is taken, although the default one is smaller.
    QCOMPARE(*png_for_sending(image, fast->size()), *fast);
    QVERIFY(!png_for_sending(image, standard->size() - 1));
    // Both are the same picture, pixel for pixel.
    QImage a, b;
    QVERIFY(a.loadFromData(*fast, "PNG") && b.loadFromData(*standard, "PNG"));
    // QImage equality depends on the pixel format too, and the PNG reader may choose a different
    // one, so both sides are converted first.
    QCOMPARE(a.convertToFormat(QImage::Format_RGB32), image.convertToFormat(QImage::Format_RGB32));
    QCOMPARE(b.convertToFormat(QImage::Format_RGB32), image.convertToFormat(QImage::Format_RGB32));
}

void TestImageCodec::base64_agrees_with_the_lenient_decoder()
{
    // Every length around a multiple of three (both paddings and none),
    // then text the fast path refuses: line breaks, blanks, stray bytes,
    // missing padding.
    QRandomGenerator rng(7);
    // Lengths 0 to 69 pass through each remainder modulo three many times, along with the empty
    // input.
    for (int length = 0; length < 70; ++length) {
        QByteArray bytes(length, Qt::Uninitialized);
        for (char& c : bytes)
            c = static_cast<char>(rng.bounded(256));
        const QByteArray text = bytes.toBase64();
        QCOMPARE(decode_base64(text), bytes);
        QCOMPARE(decode_base64(bytes.toBase64(QByteArray::OmitTrailingEquals)), bytes);
        QByteArray broken = text;
        // The break goes into the middle of the text, where it may split a group of four
        // characters. For length 0 the text consists of nothing but the stray characters.
        broken.insert(broken.size() / 2, "\r\n \x01");
        // QByteArray::fromBase64 skips characters outside its alphabet by default, so it defines
        // the expected result for damaged text.
        QCOMPARE(decode_base64(broken), QByteArray::fromBase64(broken));
    }
    // Padding with no data, padding in the middle of a group, and the two characters of the URL
    // alphabet, which the standard one doesn't contain.
    QCOMPARE(decode_base64("===="), QByteArray::fromBase64("===="));
    QCOMPARE(decode_base64("QQ=A"), QByteArray::fromBase64("QQ=A"));
    QCOMPARE(decode_base64("-_-_"), QByteArray::fromBase64("-_-_"));
}

void TestImageCodec::decoding_bad_text_gives_no_picture_data()
{
    QTest::addColumn<QString>("b64");
    QTest::newRow("empty") << QString();
    QTest::newRow("not base64") << QStringLiteral("%%%%!!!!");
    // Here the Base64 is correct and the failure has to come from the image reader.
    QTest::newRow("base64 of text") << QString::fromLatin1(QByteArray("just text").toBase64());
    QTest::newRow("chinese") << QStringLiteral("图片图片");
    // 40 bytes hold the whole 33-byte header but no usable pixels. The size can be read, yet that
    // must not be enough to give a picture.
    QTest::newRow("cut png")
        << QString::fromLatin1(encoded(solid_image(30, 30, Qt::red)).left(40).toBase64());
}

void TestImageCodec::decoding_bad_text_gives_no_picture()
{
    QFETCH(QString, b64);
    QVERIFY(!decode_bubble_image(b64));
}

void TestImageCodec::decodes_whole_picture_and_bubble_sized_picture()
{
    const QString b64 = png_b64(solid_image(400, 200, Qt::red));
    const auto bubble = decode_bubble_image(b64);
    QVERIFY(bubble);
    QCOMPARE(bubble->size(), QSize(180, 90));
    // The middle of the scaled picture: a result of the right size that was left blank would fail
    // here.
    QCOMPARE(bubble->pixelColor(90, 45), QColor(Qt::red));
    // A JPEG is shown as well: any format Qt reads.
    const auto jpeg = decode_bubble_image(QString::fromLatin1(encoded(solid_image(20, 20, Qt::blue), "JPG").toBase64()));
    QVERIFY(jpeg);
    // JPEG is lossy, so the size is compared and not an exact colour.
    QCOMPARE(jpeg->size(), QSize(20, 20));
}

void TestImageCodec::bubble_size_data()
{
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("shown");
    QTest::newRow("400x200") << QSize(400, 200) << QSize(180, 90);
    QTest::newRow("360x90") << QSize(360, 90) << QSize(180, 45);
    QTest::newRow("60x60 kept") << QSize(60, 60) << QSize(60, 60);
    // A side of exactly 180 still counts as fitting; the 181x10 row shows the first size that is
    // scaled.
    QTest::newRow("180x40 kept") << QSize(180, 40) << QSize(180, 40);
    QTest::newRow("40x30 kept") << QSize(40, 30) << QSize(40, 30);
    QTest::newRow("180x180 kept") << QSize(180, 180) << QSize(180, 180);
    // 10 * 180 / 181 is 9.94 and becomes 9: the fitted side is cut, not rounded.
    QTest::newRow("181x10 fitted") << QSize(181, 10) << QSize(180, 9);
    QTest::newRow("300x400 tall") << QSize(300, 400) << QSize(135, 180);
    QTest::newRow("1280x1280") << QSize(1280, 1280) << QSize(180, 180);
    // The width would come to 0.09 and is held at one pixel, so the bubble has something to show.
    QTest::newRow("1x2000 keeps a pixel") << QSize(1, 2000) << QSize(1, 180);
}

void TestImageCodec::bubble_size()
{
    QFETCH(QSize, picture);
    QFETCH(QSize, shown);
    QCOMPARE(bubble_image_size(picture), shown);
    // A larger picture: what Qt computes when fitting it, so that a bubble
    // given a picture of this size keeps it as it is.
    const QPixmap pixmap = QPixmap::fromImage(solid_image(picture.width(), picture.height(), Qt::red));
    // Smaller pictures are left out because QPixmap::scaled would enlarge them to the box, while a
    // bubble keeps their size.
    if (picture.width() > 180 || picture.height() > 180)
        QCOMPARE(pixmap.scaled(180, 180, Qt::KeepAspectRatio, Qt::SmoothTransformation).size(), shown);
}

void TestImageCodec::received_picture_above_the_limit_is_not_decoded_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("decoded");
    QTest::newRow("1280x1280 as earlier versions send") << QSize(MAX_IMAGE_DIM, MAX_IMAGE_DIM) << true;
    QTest::newRow("4096x8 at the long side") << QSize(MAX_IMAGE_SIDE, 8) << true;
    QTest::newRow("8x4096 at the long side") << QSize(8, MAX_IMAGE_SIDE) << true;
    // 4097 * 8 is a tiny area, so it is the long side that refuses this one. The two rows before
    // it sit exactly on that limit and pass.
    QTest::newRow("4097x8") << QSize(MAX_IMAGE_SIDE + 1, 8) << false;
    QTest::newRow("8x4097") << QSize(8, MAX_IMAGE_SIDE + 1) << false;
    // 502 * 3263 is 1,638,026 and 502 * 3264 is 1,638,528, on either side of 1280 * 1280 =
    // 1,638,400. Unlike the sizes chosen for sending, acceptance doesn't depend on a 3:1 shape.
    QTest::newRow("502x3263 at the area") << QSize(502, 3263) << true;
    QTest::newRow("502x3264 one row above the area") << QSize(502, 3264) << false;
    QTest::newRow("1281x1281") << QSize(MAX_IMAGE_DIM + 1, MAX_IMAGE_DIM + 1) << false;
    QTest::newRow("5500x5500") << QSize(5500, 5500) << false;
}

void TestImageCodec::received_picture_above_the_limit_is_not_decoded()
{
    QFETCH(QSize, size);
    QFETCH(bool, decoded);
    // One byte per pixel keeps the 5500x5500 row at about 30 MB instead of the 121 MB of a 32-bit
    // image.
    QImage picture(size, QImage::Format_Grayscale8);
    picture.fill(QColor(90, 90, 90));
    const QString b64 = png_b64(picture);
    QCOMPARE(decode_bubble_image(b64).has_value(), decoded);
    // The loader is handed a view into this array, not a copy, so it is kept in a variable that
    // outlives the call.
    const QByteArray text = b64.toLatin1();
    PictureLoader loader(nullptr);
    // The loader is a second way to a decoded picture and has to draw the line at the same sizes
    // as decode_bubble_image.
    QCOMPARE(loader.ready_now({std::string_view(text.constData(), size_t(text.size()))}, {true}, 1.0)
                 .front()
                 .image.has_value(),
             decoded);
}

void TestImageCodec::head_of_a_long_picture_data()
{
    // A history's pictures are sized from the start of their texts; what
    // the start cannot tell is left to the whole picture, never guessed.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("cheap");   // the start alone must tell
    const QImage photo = noise_image(900, 600);
    // Random letters, so that the text stays long once compressed.
    QString letters;
    QRandomGenerator rng(5);
    // A random choice among 26 letters carries about 4.7 bits, so 120,000 of them still take some
    // 70 KB after compression. Repeated text would shrink to almost nothing and leave the pixels
    // near the start.
    for (int i = 0; i < 120000; ++i)
        letters += QLatin1Char(char('a' + rng.bounded(26)));
    QImage with_text = photo;
    with_text.setText(QStringLiteral("Comment"), letters.left(30000));
    QTest::newRow("PNG") << encoded(photo) << true;
    QTest::newRow("PNG with 30 KB of text before its pixels") << encoded(with_text) << true;
    // Setting the same key again replaces the 30,000 letters, so this image carries one text, the
    // long one.
    with_text.setText(QStringLiteral("Comment"), letters);
    QTest::newRow("PNG with 120 KB of text before its pixels") << encoded(with_text) << false;
    QTest::newRow("JPEG") << encoded(photo, "JPG") << true;
    QTest::newRow("JPEG with 120 KB of comment before its size") << encoded(with_text, "JPG") << false;
}

void TestImageCodec::head_of_a_long_picture()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, cheap);
    // Where the start tells, no reader warns of a file cut short.
    if (cheap)
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    const QByteArray b64 = file.toBase64();
    // Makes sure the text is long enough for reading its start to differ from reading the whole. A
    // picture that compressed too well would make the test pass without proving anything.
    QVERIFY(b64.size() > 65536);
    const std::string_view text(b64.constData(), size_t(b64.size()));
    bool undecided = false;
    const std::optional<PictureHead> head = read_picture_head_cheaply(text, &undecided);
    QCOMPARE(head.has_value(), cheap);
    // A missing head together with this flag means the start didn't reach far enough, which is
    // different from a bad picture. The caller then has to read the whole text.
    QCOMPARE(undecided, !cheap);
    if (head)
        QCOMPARE(head->shown, QSize(180, 120));
    // Reading everything settles each row, including those the start left open, with the same
    // size: 900x600 fits as 180 by 600 * 180 / 900 = 120.
    const std::optional<PictureHead> whole = read_picture_head(text);
    QVERIFY(whole);
    QCOMPARE(whole->shown, QSize(180, 120));
}

// The bubble size test creates a QPixmap, which needs a GUI application object, so the variant
// without a GUI would not do here.
QTEST_MAIN(TestImageCodec)
#include "tst_image_codec.moc"
