#include "support/ui_support.h"
#include "ui/avatar.h"

#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorrin;
using quorrin::test::disc_color;
using quorrin::test::fully_transparent;
using quorrin::test::pixel;
using quorrin::test::png_b64;
using quorrin::test::solid_image;

class TestAvatar : public QObject {
    Q_OBJECT

private slots:
    void auto_color_data();
    void auto_color();
    void initial_data();
    void initial();
    void from_json_data();
    void from_json();
    void is_image_data();
    void is_image();
    void pixmap_disc_data();
    void pixmap_disc();
    void pixmap_is_always_size_square_data();
    void pixmap_is_always_size_square();
    void undecodable_picture_is_transparent_data();
    void undecodable_picture_is_transparent();
    void picture_is_cut_to_centre_circle();
    void picture_size_read_before_decoding_data();
    void picture_size_read_before_decoding();
    void same_picture_is_decoded_once_data();
    void same_picture_is_decoded_once();
    void encode_sizes_data();
    void encode_sizes();
    void encode_refuses_non_pictures_data();
    void encode_refuses_non_pictures();

private:
    QTemporaryDir _dir;
};

void TestAvatar::auto_color_data()
{
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QString>("color");
    QTest::newRow("empty reads as ?") << QString() << "#22C55E";
    QTest::newRow("?") << "?" << "#22C55E";
    QTest::newRow("小明") << QStringLiteral("小明") << "#3B82F6";
    QTest::newRow("Alice") << "Alice" << "#EC4899";
    QTest::newRow("Bob") << "Bob" << "#42A5F5";
    QTest::newRow("untrimmed Bob") << " Bob" << "#1565C0";
}

void TestAvatar::auto_color()
{
    QFETCH(QString, nickname);
    QFETCH(QString, color);
    QCOMPARE(nickname_color(nickname), color);
}

void TestAvatar::initial_data()
{
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QString>("initial");
    QTest::newRow("empty") << QString() << "?";
    QTest::newRow("spaces only") << "   " << "?";
    QTest::newRow("ideographic space only") << QStringLiteral("\u3000") << "?";
    QTest::newRow("case kept") << "bob" << "b";
    QTest::newRow("leading space") << " Bob" << "B";
    QTest::newRow("chinese") << QStringLiteral("小明") << QStringLiteral("小");
    QTest::newRow("astral taken whole") << QStringLiteral("\U0001F600x") << QStringLiteral("\U0001F600");
    QTest::newRow("markup is a character") << "<b>" << "<";
}

void TestAvatar::initial()
{
    QFETCH(QString, nickname);
    QFETCH(QString, initial);
    QCOMPARE(nickname_initial(nickname), initial);
}

void TestAvatar::from_json_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("dict");
    const QString def = R"({"mode":"auto","color":"#1565C0","image":""})";
    QTest::newRow("null") << "null" << def;
    QTest::newRow("array") << "[1,2]" << def;
    QTest::newRow("number") << "3" << def;
    QTest::newRow("text") << R"("color")" << def;
    QTest::newRow("empty object") << "{}" << def;
    QTest::newRow("mode only") << R"({"mode":"color"})"
                               << R"({"mode":"color","color":"#1565C0","image":""})";
    QTest::newRow("extra keys vanish, order fixed")
        << R"({"image":"QQ==","x":1,"color":"#ef4444","mode":"image"})"
        << R"({"mode":"image","color":"#ef4444","image":"QQ=="})";
    QTest::newRow("unknown mode survives") << R"({"mode":"sparkle"})"
                                           << R"({"mode":"sparkle","color":"#1565C0","image":""})";
    QTest::newRow("values taken unchanged") << R"({"mode":5,"color":null,"image":[1]})"
                                            << R"({"mode":5,"color":null,"image":[1]})";
}

void TestAvatar::from_json()
{
    QFETCH(QString, input);
    QFETCH(QString, dict);
    const Json value = Json::parse(input.toStdString());
    QCOMPARE(QString::fromStdString(Avatar::from_json(value).to_json().dump()), dict);
}

void TestAvatar::is_image_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("expected");
    QTest::newRow("image with picture") << R"({"mode":"image","image":"QQ=="})" << true;
    QTest::newRow("image without picture") << R"({"mode":"image","image":""})" << false;
    QTest::newRow("colour with picture") << R"({"mode":"color","image":"QQ=="})" << false;
    QTest::newRow("picture not text") << R"({"mode":"image","image":7})" << false;
    QTest::newRow("default") << "null" << false;
}

void TestAvatar::is_image()
{
    QFETCH(QString, input);
    QFETCH(bool, expected);
    QCOMPARE(Avatar::from_json(Json::parse(input.toStdString())).is_image(), expected);
}

void TestAvatar::pixmap_disc_data()
{
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QString>("spec");   // empty: no description
    QTest::addColumn<QString>("color");
    QTest::newRow("no description, empty nickname") << QString() << QString() << "#22C55E";
    QTest::newRow("auto") << "Alice" << R"({"mode":"auto"})" << "#EC4899";
    QTest::newRow("colour") << "Alice" << R"({"mode":"color","color":"#8B5CF6"})" << "#8B5CF6";
    QTest::newRow("colour lower case") << "Alice" << R"({"mode":"color","color":"#ef4444"})" << "#EF4444";
    QTest::newRow("unknown mode draws auto") << "Alice" << R"({"mode":"x","color":"#8B5CF6"})"
                                             << "#EC4899";
    QTest::newRow("image without picture draws auto") << "Alice" << R"({"mode":"image"})" << "#EC4899";
    QTest::newRow("colour that does not parse draws auto")
        << "Alice" << R"({"mode":"color","color":"bluish"})" << "#EC4899";
    QTest::newRow("colour not text reads as the default colour")
        << "Alice" << R"({"mode":"color","color":12})" << "#1565C0";
    QTest::newRow("mode not text draws auto") << "Alice" << R"({"mode":[],"color":"#8B5CF6"})"
                                              << "#EC4899";
}

void TestAvatar::pixmap_disc()
{
    QFETCH(QString, nickname);
    QFETCH(QString, spec);
    QFETCH(QString, color);
    std::optional<Avatar> description;
    if (!spec.isEmpty())
        description = Avatar::from_json(Json::parse(spec.toStdString()));
    const QPixmap pixmap = avatar_pixmap(nickname, 56, description);
    QCOMPARE(pixmap.size(), QSize(56, 56));
    QCOMPARE(disc_color(pixmap).name().toUpper(), color.toUpper());
    QCOMPARE(pixel(pixmap, 0, 0).alpha(), 0);    // round: corners stay clear
    QCOMPARE(pixel(pixmap, 55, 55).alpha(), 0);
    // The initial is drawn in white across the middle.
    const QImage image = pixmap.toImage();
    bool white = false;
    for (int x = 14; x < 42 && !white; ++x) {
        for (int y = 14; y < 42 && !white; ++y)
            white = image.pixelColor(x, y) == QColor(Qt::white);
    }
    QVERIFY(white);
}

void TestAvatar::pixmap_is_always_size_square_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("spec");
    for (int size : {1, 2, 3, 36, 40, 56}) {
        QTest::addRow("%d auto", size) << size << R"({"mode":"auto"})";
        QTest::addRow("%d bad image", size) << size << R"({"mode":"image","image":"!!"})";
        QTest::addRow("%d fields not text", size) << size << R"({"mode":"color","color":{},"image":3})";
    }
}

void TestAvatar::pixmap_is_always_size_square()
{
    QFETCH(int, size);
    QFETCH(QString, spec);
    const QPixmap pixmap = avatar_pixmap(QStringLiteral("小明"), size,
                                         Avatar::from_json(Json::parse(spec.toStdString())));
    QCOMPARE(pixmap.size(), QSize(size, size));
}

void TestAvatar::undecodable_picture_is_transparent_data()
{
    QTest::addColumn<QString>("b64");
    QTest::newRow("not Base64") << "%%%% ???";
    QTest::newRow("Base64 of text") << QString::fromLatin1(QByteArray("hello, world").toBase64());
    QTest::newRow("truncated PNG")
        << QString::fromLatin1(quorrin::test::encoded(solid_image(8, 8, Qt::red)).left(30).toBase64());
}

void TestAvatar::undecodable_picture_is_transparent()
{
    QFETCH(QString, b64);
    const QPixmap direct = image_avatar(b64, 36);
    QCOMPARE(direct.size(), QSize(36, 36));
    QVERIFY(fully_transparent(direct));
    Json spec = {{"mode", "image"}, {"color", "#1565C0"}, {"image", b64.toStdString()}};
    const QPixmap drawn = avatar_pixmap(QStringLiteral("Bob"), 40, Avatar::from_json(spec));
    QCOMPARE(drawn.size(), QSize(40, 40));
    QVERIFY(fully_transparent(drawn));
}

void TestAvatar::picture_is_cut_to_centre_circle()
{
    // 200 × 100 in bands 50 green | 100 red | 50 blue: at size 36 it is
    // scaled to 72 × 36 and cut at x = 18, which keeps only the red band.
    QImage picture(200, 100, QImage::Format_ARGB32);
    QPainter painter(&picture);
    painter.fillRect(0, 0, 50, 100, Qt::green);
    painter.fillRect(50, 0, 100, 100, Qt::red);
    painter.fillRect(150, 0, 50, 100, Qt::blue);
    painter.end();
    // Line breaks inside the Base64 text are skipped.
    QString b64 = png_b64(picture);
    b64.insert(10, QLatin1Char('\n'));
    const QPixmap pixmap = image_avatar(b64, 36);
    QCOMPARE(pixmap.size(), QSize(36, 36));
    QCOMPARE(pixel(pixmap, 18, 18), QColor(Qt::red));
    QCOMPARE(pixel(pixmap, 3, 18), QColor(Qt::red));
    QCOMPARE(pixel(pixmap, 32, 18), QColor(Qt::red));
    QCOMPARE(pixel(pixmap, 0, 0).alpha(), 0);
    QCOMPARE(pixel(pixmap, 35, 35).alpha(), 0);
}

namespace {

// A picture of one grey, kept small in memory while it is made.
QString grey_png_b64(int width, int height)
{
    QImage image(width, height, QImage::Format_Grayscale8);
    image.fill(QColor(64, 64, 64));
    return png_b64(image);
}

} // namespace

void TestAvatar::picture_size_read_before_decoding_data()
{
    QTest::addColumn<QString>("b64");
    QTest::addColumn<bool>("drawn");
    QTest::newRow("128x128 drawn") << grey_png_b64(128, 128) << true;
    QTest::newRow("4096x16 at the limit drawn") << grey_png_b64(4096, 16) << true;
    QTest::newRow("4097x16 refused") << grey_png_b64(4097, 16) << false;
    QTest::newRow("16x4097 refused") << grey_png_b64(16, 4097) << false;
    QTest::newRow("5000x5000 refused") << grey_png_b64(5000, 5000) << false;
}

void TestAvatar::picture_size_read_before_decoding()
{
    QFETCH(QString, b64);
    QFETCH(bool, drawn);
    const Json spec = {{"mode", "image"}, {"color", "#8B5CF6"}, {"image", b64.toStdString()}};
    const QPixmap pixmap = avatar_pixmap(QStringLiteral("Alice"), 36, Avatar::from_json(spec));
    QCOMPARE(pixmap.size(), QSize(36, 36));
    // Refused, it is drawn like "auto": the nickname's colour, not the
    // description's, with the initial.
    QCOMPARE(pixel(pixmap, 18, 4).name().toUpper(), drawn ? QStringLiteral("#404040") : QStringLiteral("#EC4899"));
    const QPixmap direct = image_avatar(b64, 36);
    QCOMPARE(fully_transparent(direct), !drawn);
}

void TestAvatar::same_picture_is_decoded_once_data()
{
    QTest::addColumn<qreal>("dpr");
    QTest::newRow("dpr 1") << 1.0;
    QTest::newRow("dpr 2") << 2.0;
}

void TestAvatar::same_picture_is_decoded_once()
{
    QFETCH(qreal, dpr);
    const QString b64 = png_b64(solid_image(64, 64, Qt::red));
    const Json spec = {{"mode", "image"}, {"color", "#1565C0"}, {"image", b64.toStdString()}};
    const QPixmap first = avatar_pixmap(QStringLiteral("Bob"), 36, Avatar::from_json(spec), dpr);
    const QPixmap again = avatar_pixmap(QStringLiteral("Carol"), 36, Avatar::from_json(spec), dpr);
    QCOMPARE(again.cacheKey(), first.cacheKey());
    QCOMPARE(image_avatar(b64, 36, dpr).cacheKey(), first.cacheKey());
    QCOMPARE(first.devicePixelRatio(), dpr);
    // Another size or another picture is another pixmap.
    QVERIFY(avatar_pixmap(QStringLiteral("Bob"), 40, Avatar::from_json(spec), dpr).cacheKey() != first.cacheKey());
    const QString other = png_b64(solid_image(64, 64, Qt::blue));
    QVERIFY(image_avatar(other, 36, dpr).cacheKey() != first.cacheKey());
    QCOMPARE(pixel(image_avatar(other, 36, dpr), 18 * dpr, 18 * dpr), QColor(Qt::blue));
}

void TestAvatar::encode_sizes_data()
{
    QTest::addColumn<QSize>("input");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QSize>("output");
    QTest::newRow("300x150 shrinks") << QSize(300, 150) << QByteArray("PNG") << QSize(128, 64);
    QTest::newRow("129x129 one above") << QSize(129, 129) << QByteArray("PNG") << QSize(128, 128);
    QTest::newRow("128x128 at limit") << QSize(128, 128) << QByteArray("PNG") << QSize(128, 128);
    QTest::newRow("100x40 kept") << QSize(100, 40) << QByteArray("PNG") << QSize(100, 40);
    QTest::newRow("tall 50x400") << QSize(50, 400) << QByteArray("PNG") << QSize(16, 128);
    QTest::newRow("64x64 JPEG") << QSize(64, 64) << QByteArray("JPG") << QSize(64, 64);
    QTest::newRow("BMP") << QSize(20, 10) << QByteArray("BMP") << QSize(20, 10);
}

void TestAvatar::encode_sizes()
{
    QFETCH(QSize, input);
    QFETCH(QByteArray, format);
    QFETCH(QSize, output);
    QVERIFY(_dir.isValid());
    const QString path = _dir.filePath(QStringLiteral("pic_%1x%2.%3")
                                           .arg(input.width())
                                           .arg(input.height())
                                           .arg(QString::fromLatin1(format).toLower()));
    QVERIFY(solid_image(input.width(), input.height(), QColor(0x10, 0xB9, 0x81))
                .save(path, format.constData()));
    const std::optional<QString> b64 = encode_avatar_image(path);
    QVERIFY(b64.has_value());
    for (QChar c : *b64)
        QVERIFY(c.unicode() < 128 && c != QLatin1Char('\n') && c != QLatin1Char('\r'));
    QCOMPARE(b64->size() % 4, 0);   // padded with its trailing "="
    const QByteArray png = QByteArray::fromBase64(b64->toLatin1());
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    QCOMPARE(QImage::fromData(png).size(), output);
}

void TestAvatar::encode_refuses_non_pictures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("text file") << "notes.txt" << QByteArray("just some text\n");
    QTest::newRow("text named png") << "fake.png" << QByteArray("not a picture");
    QTest::newRow("empty file") << "empty.png" << QByteArray();
    QTest::newRow("missing file") << "missing.png" << QByteArray("-");
}

void TestAvatar::encode_refuses_non_pictures()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    const QString path = _dir.filePath(name);
    if (content != "-") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QVERIFY(!encode_avatar_image(path).has_value());
}

QTEST_MAIN(TestAvatar)
#include "tst_avatar.moc"
