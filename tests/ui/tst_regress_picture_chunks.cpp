// Regression: a PNG whose last chunk announces far more bytes than the
// data holds (found by fuzzing the avatar reader: 277 bytes announcing a
// 1.5 GB text chunk) made the picture decoder allocate and touch that
// length: 1.4 GB of memory and most of a second for each avatar or
// message picture drawn. Pictures come from other members, and a history
// decodes its pictures on every core at once, so one such row could take
// a member's program down. Such pictures are now refused before decoding.

#include "support/memory_support.h"
#include "ui/avatar.h"
#include "ui/image_codec.h"

#include <QBuffer>
#include <QImage>
#include <QtEndian>
#include <QtTest>

using namespace quorrin;
using quorrin::test::peak_rss_kib;
using quorrin::test::reset_peak_rss;

namespace {

// A whole 3 × 2 PNG, without its IEND chunk.
QByteArray png_without_end()
{
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png.left(png.size() - 12);   // IEND is the last 12 bytes
}

QByteArray chunk_header(quint32 length, const char* type)
{
    QByteArray h(4, '\0');
    qToBigEndian(length, h.data());
    return h + QByteArray(type, 4);
}

QString b64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

class TestRegressPictureChunks : public QObject {
    Q_OBJECT
private slots:
    void lying_chunk_is_refused_cheaply_data();
    void lying_chunk_is_refused_cheaply();
    void whole_pictures_still_decode();
};

void TestRegressPictureChunks::lying_chunk_is_refused_cheaply_data()
{
    QTest::addColumn<QByteArray>("picture");
    const QByteArray head = png_without_end();
    QTest::newRow("text chunk of 1.5 GB after the pixels")
            << head + chunk_header(1496317989u, "tEXt") + QByteArray("Comment\0abc", 11);
    QTest::newRow("text chunk one byte longer than the rest")
            << head + chunk_header(12, "tEXt") + QByteArray("Comment\0abcdCRC!", 15);
    QTest::newRow("largest length after the pixels")
            << head + chunk_header(0x7FFFFFFFu, "zTXt") + QByteArray(20, 'x');
}

void TestRegressPictureChunks::lying_chunk_is_refused_cheaply()
{
    QFETCH(QByteArray, picture);
    QVERIFY(!picture_bytes_plausible(picture));
    const bool can_measure = reset_peak_rss() && peak_rss_kib() > 0;
    const long before = peak_rss_kib();

    const QPixmap avatar = image_avatar(b64(picture), 36);
    QCOMPARE(avatar.size(), QSize(36, 36));
    QVERIFY(avatar.toImage().pixelColor(18, 18).alpha() == 0);
    QVERIFY(!decode_bubble_image(b64(picture)).has_value());

    if (can_measure) {
        const long grown_kib = peak_rss_kib() - before;
        QVERIFY2(grown_kib < 64 * 1024, qPrintable(QStringLiteral("peak grew by %1 KiB").arg(grown_kib)));
    }
}

void TestRegressPictureChunks::whole_pictures_still_decode()
{
    const QByteArray head = png_without_end();
    QByteArray text_chunk = chunk_header(10, "tEXt") + QByteArray("Comment\0hi", 10);
    text_chunk += QByteArray(4, '\0');   // CRC: the reader only warns about it
    const QByteArray end = chunk_header(0, "IEND") + QByteArray::fromHex("ae426082");

    for (const QByteArray& picture : {head + end, head + text_chunk + end}) {
        QVERIFY(picture_bytes_plausible(picture));
        const auto decoded = decode_bubble_image(b64(picture));
        QVERIFY(decoded.has_value());
        QCOMPARE(decoded->size(), QSize(3, 2));
        QVERIFY(image_avatar(b64(picture), 36).toImage().pixelColor(18, 18).alpha() > 0);
    }
    // Not a PNG: left to the other decoders.
    QVERIFY(picture_bytes_plausible(QByteArray("GIF89a")));
}

QTEST_MAIN(TestRegressPictureChunks)
#include "tst_regress_picture_chunks.moc"
