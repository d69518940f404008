// The picture viewer: fitting, zoom, panning, saving through the dialog
// seam (atomically, in the received format), copying, Esc, and the
// picture's context menu.

#include "support/ui_support.h"
#include "ui/picture_viewer.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorrin;
using namespace quorrin::test;

// The tests share no state: each makes its own viewer from encoded bytes and a file name. A slot
// ending in _data fills the table for the slot of the same name, which then runs once per row.
class TestPictureViewer : public QObject {
    Q_OBJECT
private slots:
    void fit_zoom_data();
    void fit_zoom();
    void zooms_by_buttons_keys_and_wheel();
    void drag_pans_when_zoomed_in();
    void shows_the_part_in_view_at_every_zoom_data();
    void shows_the_part_in_view_at_every_zoom();
    void saves_the_received_bytes_data();
    void saves_the_received_bytes();
    void cancelled_or_failed_save_leaves_nothing();
    void copies_to_the_clipboard();
    void esc_closes();
    void bytes_that_hold_no_picture();
    void context_menu_has_three_actions();
};

// A picture is normally fitted whole, by the smaller of the two side ratios, and never enlarged.
// Very tall ones are fitted by width and very wide ones by height, so that they stay readable and
// are scrolled instead.
void TestPictureViewer::fit_zoom_data()
{
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("area");
    QTest::addColumn<double>("zoom");
    QTest::newRow("small is not enlarged") << QSize(200, 100) << QSize(800, 600) << 1.0;
    // The ratios are 800/1600 = 0.5 and 600/1000 = 0.6; the smaller one shows the whole picture.
    QTest::newRow("large fitted whole") << QSize(1600, 1000) << QSize(800, 600) << 0.5;
    // Fitted whole it would shrink to 600/3258, about 0.18. By width the ratio is 800/502, above
    // one, so it is capped at 1.0.
    QTest::newRow("tall screenshot fitted by width") << QSize(502, 3258) << QSize(800, 600) << 1.0;
    QTest::newRow("tall and wider than the window") << QSize(900, 1800) << QSize(800, 600) << 800.0 / 900.0;
    // Fitted whole this would be 800/4000 = 0.2; by height it is 300/400 = 0.75.
    QTest::newRow("wide panorama fitted by height") << QSize(4000, 400) << QSize(800, 300) << 0.75;
    // At 1.5 times its width this one is still fitted whole, whereas the 900 by 1800 picture
    // above, at twice its width, counts as tall.
    QTest::newRow("somewhat tall fitted whole") << QSize(600, 900) << QSize(800, 600) << 600.0 / 900.0;
}

void TestPictureViewer::fit_zoom()
{
    QFETCH(QSize, picture);
    QFETCH(QSize, area);
    QFETCH(double, zoom);
    PictureViewer viewer(encoded(solid_image(picture.width(), picture.height(), Qt::gray)), "p.png");
    QVERIFY(viewer.is_valid());
    // The zoom is a quotient of sizes, so it is compared with a small tolerance rather than
    // exactly.
    QVERIFY(qAbs(viewer.fit_zoom(area) - zoom) < 1e-9);
}

void TestPictureViewer::zooms_by_buttons_keys_and_wheel()
{
    PictureViewer viewer(encoded(solid_image(1600, 1000, Qt::gray)), "p.png");
    viewer.resize(800, 600);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    QVERIFY(viewer.fitting());
    // Read from the viewer instead of being computed, because the room left for the picture
    // depends on the window's other widgets.
    const double fitted = viewer.zoom();
    QVERIFY(fitted < 1.0);

    QTest::mouseClick(viewer.findChild<QPushButton*>("zoom-in"), Qt::LeftButton);
    // Steps multiply rather than add, so one step out undoes one step in, apart from rounding.
    // Zooming by hand also ends fitting mode.
    QVERIFY(qAbs(viewer.zoom() - fitted * PictureViewer::ZOOM_STEP) < 1e-9);
    QVERIFY(!viewer.fitting());
    QTest::keyClick(&viewer, Qt::Key_Minus);
    QVERIFY(qAbs(viewer.zoom() - fitted) < 1e-9);
    QTest::keyClick(&viewer, Qt::Key_Plus);
    QVERIFY(qAbs(viewer.zoom() - fitted * PictureViewer::ZOOM_STEP) < 1e-9);
    QTest::mouseClick(viewer.findChild<QPushButton*>("zoom-actual"), Qt::LeftButton);
    QCOMPARE(viewer.zoom(), 1.0);
    QCOMPARE(viewer.findChild<QLabel*>("picture-canvas")->size(), QSize(1600, 1000));

    auto* viewport = viewer.findChild<QScrollArea*>("picture-area")->viewport();
    // An angle of 120 is one notch of an ordinary wheel and must equal one zoom step. sendEvent
    // delivers directly, so the zoom can be read on the following line.
    QWheelEvent up(QPointF(50, 50), viewport->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &up);
    QVERIFY(qAbs(viewer.zoom() - PictureViewer::ZOOM_STEP) < 1e-9);
    QWheelEvent down(QPointF(50, 50), viewport->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, -120),
                     Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &down);
    QVERIFY(qAbs(viewer.zoom() - 1.0) < 1e-9);

    // Zoom stays within its bounds however often it is asked.
    for (int i = 0; i < 100; ++i)
        viewer.zoom_out();
    // An exact comparison works here because the zoom is held at the bound itself, not at the last
    // step before it.
    QCOMPARE(viewer.zoom(), PictureViewer::MIN_ZOOM);
    for (int i = 0; i < 100; ++i)
        viewer.zoom_in();
    QCOMPARE(viewer.zoom(), PictureViewer::MAX_ZOOM);

    QTest::mouseClick(viewer.findChild<QPushButton*>("zoom-fit"), Qt::LeftButton);
    QVERIFY(viewer.fitting());
    // Fitting again in an unchanged window gives exactly the first value, whatever zooming came
    // between.
    QCOMPARE(viewer.zoom(), fitted);
}

void TestPictureViewer::drag_pans_when_zoomed_in()
{
    PictureViewer viewer(encoded(solid_image(1600, 1000, Qt::gray)), "p.png");
    viewer.resize(800, 600);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    // At actual size the 1600 by 1000 picture exceeds the window both ways, so both scroll bars
    // have room to move.
    viewer.actual_size();
    auto* area = viewer.findChild<QScrollArea*>("picture-area");
    const int h = area->horizontalScrollBar()->value(), v = area->verticalScrollBar()->value();
    QTest::mousePress(area->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(300, 300));
    // Built by hand so that it reports a move with the left button held: no button changed, but
    // the left one is down.
    QMouseEvent move(QEvent::MouseMove, QPointF(250, 260), area->viewport()->mapToGlobal(QPointF(250, 260)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area->viewport(), &move);
    QTest::mouseRelease(area->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(250, 260));
    // The picture follows the pointer. Moving from 300 to 250 is 50 to the left, so the bar goes
    // up by 50; likewise 300 to 260 raises the vertical one by 40.
    QCOMPARE(area->horizontalScrollBar()->value(), h + 50);
    QCOMPARE(area->verticalScrollBar()->value(), v + 40);
}

void TestPictureViewer::shows_the_part_in_view_at_every_zoom_data()
{
    QTest::addColumn<int>("zoom_steps");   // positive: zoom in, negative: out
    QTest::newRow("shrunk") << -3;
    QTest::newRow("actual size") << 0;
    QTest::newRow("enlarged") << 4;
    // Far more steps than the range allows, so the zoom ends at its upper bound.
    QTest::newRow("at the largest zoom") << 100;
}

// Left half red, right half blue: at every zoom the canvas has the zoomed
// size, and the part in view scrolled to either end shows that end's colour.
void TestPictureViewer::shows_the_part_in_view_at_every_zoom()
{
    QFETCH(int, zoom_steps);
    QImage picture(400, 200, QImage::Format_RGB32);
    picture.fill(Qt::red);
    for (int y = 0; y < 200; ++y)
        for (int x = 200; x < 400; ++x)
            picture.setPixelColor(x, y, Qt::blue);
    PictureViewer viewer(encoded(picture), "halves.png");
    viewer.resize(800, 600);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    viewer.actual_size();
    // The sign picks the direction and the absolute value the count, so 0 leaves the picture at
    // actual size.
    for (int i = 0; i < std::abs(zoom_steps); ++i)
        zoom_steps > 0 ? viewer.zoom_in() : viewer.zoom_out();
    auto* area = viewer.findChild<QScrollArea*>("picture-area");
    auto* canvas = viewer.findChild<QLabel*>("picture-canvas");
    QCOMPARE(canvas->size(), QSize(qRound(400 * viewer.zoom()), qRound(200 * viewer.zoom())));

    // The grabbed image is measured in device pixels. On a screen with a ratio of 2, the point
    // (10, 20) is found at pixel (20, 40).
    const auto colour_at = [&](QPoint in_viewport) {
        const QImage shot = area->viewport()->grab().toImage();
        return shot.pixelColor(in_viewport * shot.devicePixelRatio());
    };
    area->horizontalScrollBar()->setValue(0);
    // The visible region is in canvas coordinates and has to be mapped to the viewport before
    // sampling. Staying two pixels inside the edge avoids the border of the picture. At small
    // zooms there is nothing to scroll, and the region is the whole canvas.
    QRect seen = canvas->visibleRegion().boundingRect();
    QCOMPARE(colour_at(canvas->mapTo(area->viewport(), QPoint(seen.left() + 2, seen.center().y()))), QColor(Qt::red));
    area->horizontalScrollBar()->setValue(area->horizontalScrollBar()->maximum());
    // Scrolling changes which part of the canvas is visible, so the region is taken anew.
    seen = canvas->visibleRegion().boundingRect();
    QCOMPARE(colour_at(canvas->mapTo(area->viewport(), QPoint(seen.right() - 2, seen.center().y()))), QColor(Qt::blue));
}

// The suggested name takes its extension from the bytes, not from the received name. Folders and a
// leading dot are dropped, and an empty name is replaced by a general one.
void TestPictureViewer::saves_the_received_bytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("suggested");
    const QImage picture = solid_image(30, 20, Qt::red);
    QTest::newRow("png") << encoded(picture, "PNG") << "截图.png" << "截图.png";
    QTest::newRow("jpeg keeps its bytes") << encoded(picture, "JPEG") << "photo.jpeg" << "photo.jpg";
    QTest::newRow("png under a wrong extension") << encoded(picture, "PNG") << "fake.jpg" << "fake.png";
    QTest::newRow("no name") << encoded(picture, "PNG") << "" << "图片.png";
    QTest::newRow("a name with folders") << encoded(picture, "PNG") << "../../etc/x.png" << "x.png";
    QTest::newRow("a hidden name") << encoded(picture, "PNG") << ".hidden.png" << "hidden.png";
}

void TestPictureViewer::saves_the_received_bytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, name);
    QFETCH(QString, suggested);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    PictureViewer viewer(bytes, name);
    QVERIFY(viewer.is_valid());
    QString offered;
    // Takes the place of the file dialog: it notes the suggested name and answers with that name
    // inside the temporary folder.
    viewer.set_save_path_asker([&](QWidget*, const QString& suggestion, const QString&) {
        offered = suggestion;
        return dir.filePath(suggestion);
    });
    QSignalSpy status(&viewer, &PictureViewer::status);
    QVERIFY(viewer.save());
    QCOMPARE(offered, suggested);
    QFile saved(dir.filePath(suggested));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    // Equal bytes show that the picture was written as received. Encoding a JPEG afresh could
    // change its data even if it looked the same.
    QCOMPARE(saved.readAll(), bytes);
    QCOMPARE(status.count(), 1);
}

void TestPictureViewer::cancelled_or_failed_save_leaves_nothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    PictureViewer viewer(encoded(solid_image(30, 20, Qt::red)), "a.png");
    // An empty path means that the user cancelled, and save then reports false.
    viewer.set_save_path_asker([](QWidget*, const QString&, const QString&) { return QString(); });
    QVERIFY(!viewer.save());
    // A folder that does not exist: the failure is one line, no file is left.
    const QString missing = dir.filePath("no/such/folder/a.png");
    viewer.set_save_path_asker([&](QWidget*, const QString&, const QString&) { return missing; });
    // Attached after the cancelled attempt, so the single message counted below belongs to the
    // failed write.
    QSignalSpy status(&viewer, &PictureViewer::status);
    QVERIFY(!viewer.save());
    QCOMPARE(status.count(), 1);
    QVERIFY(status.at(0).at(0).toString().startsWith(QStringLiteral("无法保存图片")));
    QVERIFY(!QFile::exists(missing));
    // The folder must be wholly empty: neither a temporary file nor any of the missing folders may
    // have been created.
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void TestPictureViewer::copies_to_the_clipboard()
{
    PictureViewer viewer(encoded(solid_image(30, 20, Qt::red)), "a.png");
    // The button works without the viewer being shown, and the clipboard receives the picture in
    // its full size.
    QTest::mouseClick(viewer.findChild<QPushButton*>("copy-picture"), Qt::LeftButton);
    const QImage copied = QApplication::clipboard()->image();
    QCOMPARE(copied.size(), QSize(30, 20));
    QCOMPARE(copied.pixelColor(5, 5), QColor(Qt::red));
}

void TestPictureViewer::esc_closes()
{
    // The viewer deletes itself when closed, so it has to live on the heap. The QPointer turns
    // null at that moment, which makes the deletion visible without touching a dead object.
    QPointer<PictureViewer> viewer = new PictureViewer(encoded(solid_image(30, 20, Qt::red)), "a.png");
    viewer->show();
    QVERIFY(QTest::qWaitForWindowExposed(viewer));
    QTest::keyClick(viewer, Qt::Key_Escape);
    QTRY_VERIFY(viewer.isNull());   // closed and deleted
}

void TestPictureViewer::bytes_that_hold_no_picture()
{
    // No bytes at all, plain text, and a picture cut off after 30 bytes, which begins correctly
    // but cannot be decoded.
    const QByteArray png = encoded(solid_image(30, 20, Qt::red));
    for (const QByteArray& bytes : {QByteArray(), QByteArray("not a picture"), png.left(30)}) {
        PictureViewer viewer(bytes, "x.png");
        QVERIFY(!viewer.is_valid());
        bool asked = false;
        viewer.set_save_path_asker([&](QWidget*, const QString&, const QString&) {
            asked = true;
            return QString();
        });
        QVERIFY(!viewer.save());
        // Saving must give up before asking for a path, so that the user does not choose a name
        // for nothing.
        QVERIFY(!asked);
        // With no picture there is no size to scale, so these calls just have to return without
        // harm.
        viewer.zoom_in();
        viewer.fit();
    }
}

void TestPictureViewer::context_menu_has_three_actions()
{
    QWidget parent;
    QStringList called;
    // Each callback records its own name. Triggering the actions in menu order then shows that
    // every text is tied to the right callback, without the menu being opened.
    QMenu* menu = picture_menu(&parent, [&] { called << "open"; }, [&] { called << "save"; },
                               [&] { called << "copy"; });
    QStringList texts;
    for (QAction* a : menu->actions()) {
        texts << a->text();
        a->trigger();
    }
    QCOMPARE(texts, (QStringList{"查看图片", "保存图片…", "复制图片"}));
    QCOMPARE(called, (QStringList{"open", "save", "copy"}));
}

QTEST_MAIN(TestPictureViewer)
#include "tst_picture_viewer.moc"
