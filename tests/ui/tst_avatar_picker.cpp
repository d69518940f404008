/*
 * Drives AvatarPicker from code through set_value() and as a user would through its child widgets,
 * then compares the JSON value, the number of changed signals, the rows on show and the preview
 * pixmap. The helpers find widgets by text or style sheet, so a new label or style in the picker
 * needs the same change here. Values are compared as dumped JSON, which makes key order and the
 * letter case of colours count. Callbacks stand in for the file and colour dialogs. Starting
 * values are set before the signal spy exists, so they add nothing to its count.
 */
#include "support/ui_support.h"
#include "ui/avatar_picker.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace quorrin;
using quorrin::test::disc_color;
using quorrin::test::fully_transparent;
using quorrin::test::pixel;
using quorrin::test::png_b64;
using quorrin::test::solid_image;

namespace {

// The text must match exactly, full-width brackets included; otherwise the result is null.
QRadioButton* radio(AvatarPicker& picker, const QString& text)
{
    for (QRadioButton* button : picker.findChildren<QRadioButton*>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

QRadioButton* auto_radio(AvatarPicker& p) { return radio(p, QStringLiteral("自动（按昵称生成）")); }
QRadioButton* color_radio(AvatarPicker& p) { return radio(p, QStringLiteral("纯色")); }
QRadioButton* image_radio(AvatarPicker& p) { return radio(p, QStringLiteral("图片")); }

QPushButton* button(AvatarPicker& picker, const QString& text)
{
    for (QPushButton* b : picker.findChildren<QPushButton*>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

// The ten text-less swatch buttons, in creation order.
QList<QPushButton*> swatches(AvatarPicker& picker)
{
    QList<QPushButton*> out;
    for (QPushButton* b : picker.findChildren<QPushButton*>()) {
        // An empty text is the sole mark of a swatch, so another button without text in the picker
        // would be taken for one and upset the count in construction().
        if (b->text().isEmpty())
            out.append(b);
    }
    return out;
}

// Compares the start of the style sheet up to the semicolon, so the colour must match in full and
// in the same letter case: "#EF4444" finds its swatch, "#ef4444" gives null.
QPushButton* swatch(AvatarPicker& picker, const QString& color)
{
    for (QPushButton* b : swatches(picker)) {
        if (b->styleSheet().startsWith(QStringLiteral("background:") + color + QLatin1Char(';')))
            return b;
    }
    return nullptr;
}

// The preview has no text to search for, so it is known by a style sheet that begins with its
// corner radius. The radius itself is left out because it depends on the picker's size.
QLabel* preview(AvatarPicker& picker)
{
    for (QLabel* label : picker.findChildren<QLabel*>()) {
        if (label->styleSheet().startsWith(QLatin1String("border-radius")))
            return label;
    }
    return nullptr;
}

// Found by its style and not by its text, because the text changes when a picture cannot be read.
QLabel* hint(AvatarPicker& picker)
{
    for (QLabel* label : picker.findChildren<QLabel*>()) {
        if (label->styleSheet() == QLatin1String("color:#6B7280;font-size:12px;"))
            return label;
    }
    return nullptr;
}

// Clicks on the indicator: a radio button takes clicks only on its
// indicator and text, not across the whole width its layout gives it.
void click_radio(QRadioButton* button)
{
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
}

// Gives compact JSON with the keys in stored order. The expected strings in this file list mode,
// color, image in that order, so a picker that stored them differently would fail the comparisons.
QString dump(const Json& value) { return QString::fromStdString(value.dump()); }

// Builds the keys in the order the picker reports them, so the result can serve as input and, once
// dumped, as the expected value.
Json image_spec(const QString& b64, const char* color)
{
    return Json{{"mode", "image"}, {"color", color}, {"image", b64.toStdString()}};
}

// Which rows show: "" (neither), "color" or "image".
QString rows(AvatarPicker& picker)
{
    // isHidden() reads the widget's own state. isVisible() would be false for the whole picker in
    // tests that do not show its window, such as set_value().
    const bool colors = !swatches(picker).first()->isHidden();
    // The swatches must agree with the first one: when colors is true, isHidden() has to be false
    // for the rest too.
    for (QPushButton* b : swatches(picker))
        Q_ASSERT(b->isHidden() != colors);
    // The custom colour button belongs to the same row as the swatches. A mismatch comes back as a
    // text that no test expects, so the caller's QCOMPARE fails and prints which row was wrong.
    if (colors != !button(picker, QStringLiteral("自定义"))->isHidden())
        return QStringLiteral("inconsistent colour row");
    const bool picture = !button(picker, QStringLiteral("选择图片"))->isHidden();
    if (picture != !hint(picker)->isHidden())
        return QStringLiteral("inconsistent picture row");
    if (colors && picture)
        return QStringLiteral("both");
    return colors ? QStringLiteral("color") : picture ? QStringLiteral("image") : QString();
}

} // namespace

// Qt Test runs initTestCase() once, then the other slots; a slot ending in _data fills the table
// for its namesake, which runs once per row. Each test builds its own picker, so what they share
// is the directory and the red picture.
class TestAvatarPicker : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void construction();
    void set_value_data();
    void set_value();
    void set_value_previews();
    void user_switches_data();
    void user_switches();
    void swatch_then_auto_then_colour_forgets_colour();
    void custom_colour_data();
    void custom_colour();
    void picture_then_colour_then_image_is_empty();
    void unreadable_picture_hint_stays();
    void cancelled_file_changes_nothing();

private:
    // Holds the files the tests write and removes them when the test object is destroyed, so
    // _png_path is good for as long as the tests run.
    QTemporaryDir _dir;
    QString _png_path;
    QString _b64;
};

void TestAvatarPicker::initTestCase()
{
    // A failure in this slot keeps Qt Test from running the test functions, so they can rely on
    // the picture being there.
    QVERIFY(_dir.isValid());
    _png_path = _dir.filePath(QStringLiteral("red.png"));
    QVERIFY(solid_image(40, 40, Qt::red).save(_png_path));
    _b64 = png_b64(solid_image(40, 40, Qt::red));
}

// Pins the state before set_value() is called: the value already reads as auto with the default
// colour, but the preview has no pixmap yet. It also fixes the sizes and styles that the lookup
// helpers depend on.
void TestAvatarPicker::construction()
{
    AvatarPicker picker;
    QCOMPARE(dump(picker.value()), QStringLiteral(R"({"mode":"auto","color":"#1565C0","image":""})"));
    QVERIFY(auto_radio(picker)->isChecked());
    QVERIFY(!color_radio(picker)->isChecked() && !image_radio(picker)->isChecked());
    QCOMPARE(rows(picker), QString());
    QLabel* label = preview(picker);
    QVERIFY(label);
    QVERIFY(label->pixmap().isNull());   // nothing drawn before a value
    QCOMPARE(label->size(), QSize(56, 56));
    QCOMPARE(label->styleSheet(), QStringLiteral("border-radius: 28px;"));

    const QList<QPushButton*> dots = swatches(picker);
    const QStringList expected = {"#1565C0", "#1E88E5", "#0EA5E9", "#10B981", "#F59E0B",
                                  "#F97316", "#EF4444", "#EC4899", "#8B5CF6", "#6366F1"};
    // QCOMPARE leaves the function on failure, so with unequal sizes the loop does not start and
    // expected[i] stays in range.
    QCOMPARE(dots.size(), expected.size());
    for (int i = 0; i < dots.size(); ++i) {
        QCOMPARE(dots[i]->size(), QSize(22, 22));
        QCOMPARE(dots[i]->styleSheet(),
                 QStringLiteral("background:%1;border-radius:11px;border:1px solid rgba(0,0,0,0.15);")
                     .arg(expected[i]));
    }
    QPushButton* file = button(picker, QStringLiteral("选择图片"));
    QCOMPARE(file->objectName(), QStringLiteral("ghost-btn-dark"));
    QCOMPARE(file->styleSheet(),
             QStringLiteral("padding:6px 12px;border-radius:8px;border:1px solid #1E88E5;"
                            "color:#1565C0;background:#FFFFFF;font-size:13px;"));
    QCOMPARE(hint(picker)->text(), QStringLiteral("建议正方形图片，将居中裁剪成圆形"));

    // The radius is half the size, rounded down: 56 gives 28 above, and 41 gives 20.
    AvatarPicker odd(nullptr, 41);
    QCOMPARE(preview(odd)->styleSheet(), QStringLiteral("border-radius: 20px;"));
}

// The rows show one rule for the signal: it is emitted once when the call changes which radio
// button is checked, and not at all when that button was checked already.
void TestAvatarPicker::set_value_data()
{
    QTest::addColumn<QString>("before");   // JSON given first (before the spy), or empty
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("emitted");
    QTest::addColumn<QString>("checked");
    QTest::addColumn<QString>("shown");

    const QString pic = png_b64(solid_image(4, 4, Qt::red));
    const std::string p = pic.toStdString();
    const QString def = R"({"mode":"auto","color":"#1565C0","image":""})";
    const QString purple = R"({"mode":"color","color":"#8B5CF6","image":""})";
    const QString colour_before = R"({"mode":"color","color":"#10B981"})";
    const QString image_in = dump(image_spec(pic, "#EF4444"));

    // Input that is not an object, null or a bare string, counts as the default value.
    QTest::newRow("null on new picker") << "" << "null" << def << 0 << "auto" << "";
    QTest::newRow("text on new picker") << "" << R"("x")" << def << 0 << "auto" << "";
    QTest::newRow("colour, not selected") << "" << purple << purple << 1 << "color" << "color";
    QTest::newRow("colour, selected") << colour_before << purple << purple << 0 << "color" << "color";
    // Colour mode was selected beforehand, so the input is stored whole, including a picture that
    // this mode does not display.
    QTest::newRow("colour keeps a picture") << colour_before
                                            << dump(Json{{"mode", "color"}, {"color", "#8B5CF6"}, {"image", p}})
                                            << dump(Json{{"mode", "color"}, {"color", "#8B5CF6"}, {"image", p}})
                                            << 0 << "color" << "color";
    // Changing to image mode keeps the given picture but puts the colour back to the default:
    // #EF4444 goes in and #1565C0 comes out. The next row starts in image mode, and there #EF4444
    // survives.
    QTest::newRow("image, not selected") << "" << image_in << dump(image_spec(pic, "#1565C0")) << 1
                                         << "image" << "image";
    QTest::newRow("image, selected") << dump(image_spec(QString(), "#1565C0")) << image_in << image_in
                                     << 0 << "image" << "image";
    QTest::newRow("image from colour") << colour_before << image_in << dump(image_spec(pic, "#1565C0"))
                                       << 1 << "image" << "image";
    QTest::newRow("image without picture") << "" << R"({"mode":"image"})"
                                           << dump(image_spec(QString(), "#1565C0")) << 1 << "image"
                                           << "image";
    // An unknown mode checks the auto button. As that button was checked already, the value keeps
    // "weird" and its colour, and the missing image key is filled in as empty text.
    QTest::newRow("other mode, auto selected") << "" << R"({"mode":"weird","color":"#EF4444"})"
                                               << R"({"mode":"weird","color":"#EF4444","image":""})"
                                               << 0 << "auto" << "";
    // Here the auto button has to become checked, and the value falls back to the plain default,
    // so "weird" is lost. The null and the numeric mode below end the same way.
    QTest::newRow("other mode, auto not selected") << colour_before << R"({"mode":"weird"})" << def
                                                   << 1 << "auto" << "";
    QTest::newRow("null from colour") << colour_before << "null" << def << 1 << "auto" << "";
    QTest::newRow("mode not text") << colour_before << R"({"mode":1})" << def << 1 << "auto" << "";
}

void TestAvatarPicker::set_value()
{
    QFETCH(QString, before);
    QFETCH(QString, input);
    QFETCH(QString, after);
    QFETCH(int, emitted);
    QFETCH(QString, checked);
    QFETCH(QString, shown);

    AvatarPicker picker;
    // The earlier value goes in before the spy is attached, so its own signal is not counted. An
    // empty text leaves the picker as constructed.
    if (!before.isEmpty())
        picker.set_value(Json::parse(before.toStdString()));
    QSignalSpy spy(&picker, &AvatarPicker::changed);
    picker.set_value(Json::parse(input.toStdString()));
    QCOMPARE(dump(picker.value()), after);
    QCOMPARE(spy.size(), emitted);
    QRadioButton* expected = checked == QLatin1String("color") ? color_radio(picker)
                             : checked == QLatin1String("image") ? image_radio(picker)
                                                                 : auto_radio(picker);
    QVERIFY(expected->isChecked());
    QCOMPARE(rows(picker), shown);
    // Unlike a new picker, one that has been given a value has a preview, even if that value was
    // null.
    QVERIFY(!preview(picker)->pixmap().isNull());
}

void TestAvatarPicker::set_value_previews()
{
    AvatarPicker picker;
    picker.set_value(Json());
    // Null input draws the generated avatar, here a green disc.
    QCOMPARE(disc_color(preview(picker)->pixmap()), QColor(0x22, 0xC5, 0x5E));

    picker.set_value(Json{{"mode", "color"}, {"color", "#8B5CF6"}});
    QCOMPARE(disc_color(preview(picker)->pixmap()), QColor(0x8B, 0x5C, 0xF6));

    picker.set_value(image_spec(_b64, "#EF4444"));
    // The picture is cropped to a circle of radius 28 around (28, 28). The centre is red, while
    // the corner (0, 0), nearly 40 pixels away, lies outside and must be transparent.
    QCOMPARE(pixel(preview(picker)->pixmap(), 28, 28), QColor(Qt::red));
    QCOMPARE(pixel(preview(picker)->pixmap(), 0, 0).alpha(), 0);

    // Undecodable picture text: a transparent preview.
    picker.set_value(image_spec(QStringLiteral("@@@"), "#1565C0"));
    QVERIFY(fully_transparent(preview(picker)->pixmap()));
    // The preview keeps its full size, so undecodable text gives a transparent pixmap and not a
    // null one.
    QCOMPARE(preview(picker)->pixmap().size(), QSize(56, 56));
}

// A click on the checked button changes nothing, while a real switch starts the new mode from
// defaults: going from #EF4444 to image leaves #1565C0 and an empty picture.
void TestAvatarPicker::user_switches_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("click");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("emitted");
    const QString def = R"({"mode":"auto","color":"#1565C0","image":""})";
    const QString red = R"({"mode":"color","color":"#EF4444","image":""})";
    const QString fresh = R"({"mode":"color","color":"#1565C0","image":""})";
    QTest::newRow("auto again") << "null" << "auto" << def << 0;
    QTest::newRow("colour again") << red << "color" << red << 0;
    QTest::newRow("auto to colour") << "null" << "color" << fresh << 1;
    QTest::newRow("auto to image") << "null" << "image" << R"({"mode":"image","color":"#1565C0","image":""})" << 1;
    QTest::newRow("colour to auto") << red << "auto" << def << 1;
    QTest::newRow("colour to image") << red << "image" << R"({"mode":"image","color":"#1565C0","image":""})" << 1;
}

void TestAvatarPicker::user_switches()
{
    QFETCH(QString, start);
    QFETCH(QString, click);
    QFETCH(QString, after);
    QFETCH(int, emitted);
    AvatarPicker picker;
    picker.set_value(Json::parse(start.toStdString()));
    // click_radio() works out its position from the button's height, which the layout settles when
    // the window is shown. The spy is made after that, so it counts the click alone.
    picker.show();
    QVERIFY(QTest::qWaitForWindowExposed(&picker));
    QSignalSpy spy(&picker, &AvatarPicker::changed);
    QRadioButton* target = click == QLatin1String("color") ? color_radio(picker)
                           : click == QLatin1String("image") ? image_radio(picker)
                                                             : auto_radio(picker);
    click_radio(target);
    QCOMPARE(dump(picker.value()), after);
    QCOMPARE(spy.size(), emitted);
    QVERIFY(target->isChecked());
}

// Follows one colour through a round trip: a swatch sets #EF4444, auto drops it, and a return to
// colour mode begins at #1565C0. The signal count rises by one at each step.
void TestAvatarPicker::swatch_then_auto_then_colour_forgets_colour()
{
    AvatarPicker picker;
    picker.set_value(Json{{"mode", "color"}, {"color", "#1565C0"}});
    picker.show();
    QVERIFY(QTest::qWaitForWindowExposed(&picker));
    QSignalSpy spy(&picker, &AvatarPicker::changed);

    QTest::mouseClick(swatch(picker, QStringLiteral("#EF4444")), Qt::LeftButton);
    QCOMPARE(spy.size(), 1);
    QCOMPARE(dump(picker.value()), QStringLiteral(R"({"mode":"color","color":"#EF4444","image":""})"));
    QCOMPARE(disc_color(preview(picker)->pixmap()), QColor(0xEF, 0x44, 0x44));

    click_radio(auto_radio(picker));
    QCOMPARE(spy.size(), 2);
    QCOMPARE(rows(picker), QString());

    click_radio(color_radio(picker));
    QCOMPARE(spy.size(), 3);
    QCOMPARE(dump(picker.value()), QStringLiteral(R"({"mode":"color","color":"#1565C0","image":""})"));
    QCOMPARE(rows(picker), QStringLiteral("color"));
}

// The dialog receives a parsed QColor, whose name() is lower case, while the picker stores text.
// Thus #8B5CF6 is seen as #8b5cf6, a cancel leaves the stored upper case alone, and a confirmed
// #EF4444 is stored as #ef4444.
void TestAvatarPicker::custom_colour_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("initial");    // colour handed to the dialog
    QTest::addColumn<QString>("chosen");     // empty: cancelled
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("emitted");
    QTest::newRow("confirmed, lower case") << R"({"mode":"color","color":"#8B5CF6"})" << "#8b5cf6"
                                           << "#EF4444" << R"({"mode":"color","color":"#ef4444","image":""})" << 1;
    QTest::newRow("cancelled") << R"({"mode":"color","color":"#8B5CF6"})" << "#8b5cf6" << ""
                               << R"({"mode":"color","color":"#8B5CF6","image":""})" << 0;
    QTest::newRow("empty colour starts at default") << R"({"mode":"color","color":""})" << "#1565c0"
                                                    << "#00ff00" << R"({"mode":"color","color":"#00ff00","image":""})" << 1;
    // The dialog falls back to the default colour, yet cancelling it leaves "plaid" in the value:
    // opening the dialog does not correct what is stored.
    QTest::newRow("unparsable colour starts at default") << R"({"mode":"color","color":"plaid"})"
                                                         << "#1565c0" << "" << R"({"mode":"color","color":"plaid","image":""})" << 0;
}

void TestAvatarPicker::custom_colour()
{
    QFETCH(QString, start);
    QFETCH(QString, initial);
    QFETCH(QString, chosen);
    QFETCH(QString, after);
    QFETCH(int, emitted);
    AvatarPicker picker;
    picker.set_value(Json::parse(start.toStdString()));
    QString seen;
    // Stands in for the colour dialog and records the colour it was opened with. An empty result
    // means cancelled.
    picker.choose_color = [&](QWidget* parent, const QColor& start_color) -> std::optional<QColor> {
        seen = start_color.name();
        // A wrong parent is answered like a cancel, so the rows that expect a new colour would
        // fail on the value.
        if (parent != &picker)
            return std::nullopt;
        if (chosen.isEmpty())
            return std::nullopt;
        return QColor::fromString(chosen);
    };
    QSignalSpy spy(&picker, &AvatarPicker::changed);
    // click() triggers the button directly and needs no position, so the window does not have to
    // be shown.
    button(picker, QStringLiteral("自定义"))->click();
    // If the callback was not run, seen is still empty and this fails.
    QCOMPARE(seen, initial);
    QCOMPARE(dump(picker.value()), after);
    QCOMPARE(spy.size(), emitted);
    QVERIFY(color_radio(picker)->isChecked());
}

void TestAvatarPicker::picture_then_colour_then_image_is_empty()
{
    AvatarPicker picker;
    // Image mode comes first so that the row with the file button is on show and can take a mouse
    // click.
    picker.set_value(Json{{"mode", "image"}});
    picker.choose_file = [this](QWidget*) -> std::optional<QString> { return _png_path; };
    picker.show();
    QVERIFY(QTest::qWaitForWindowExposed(&picker));
    QSignalSpy spy(&picker, &AvatarPicker::changed);

    QTest::mouseClick(button(picker, QStringLiteral("选择图片")), Qt::LeftButton);
    QCOMPARE(spy.size(), 1);
    const Json chosen = picker.value();
    QCOMPARE(QString::fromStdString(chosen["mode"].get<std::string>()), QStringLiteral("image"));
    QCOMPARE(QString::fromStdString(chosen["color"].get<std::string>()), QStringLiteral("#1565C0"));
    // The encoded text need only be non-empty; the red centre of the preview below shows that it
    // decodes to the chosen picture.
    QVERIFY(!chosen["image"].get<std::string>().empty());
    QCOMPARE(pixel(preview(picker)->pixmap(), 28, 28), QColor(Qt::red));

    // Leaving image mode drops the picture, so coming back finds none. The two clicks take the
    // count from 1 to 3.
    click_radio(color_radio(picker));
    click_radio(image_radio(picker));
    QCOMPARE(spy.size(), 3);
    QCOMPARE(dump(picker.value()), QStringLiteral(R"({"mode":"image","color":"#1565C0","image":""})"));
    QCOMPARE(disc_color(preview(picker)->pixmap()), QColor(0x22, 0xC5, 0x5E));   // the "?" disc
}

void TestAvatarPicker::unreadable_picture_hint_stays()
{
    // The name ends in .png but the content is text, so the refusal has to come from reading the
    // file and not from its extension.
    const QString text_path = _dir.filePath(QStringLiteral("notes.png"));
    {
        QFile file(text_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("this is text, not a picture\n");
    }
    AvatarPicker picker;
    picker.set_value(Json{{"mode", "image"}});
    QString path = text_path;
    // Captures path by reference, so assigning to it later changes what the next pick returns
    // without a new callback.
    picker.choose_file = [&path](QWidget*) -> std::optional<QString> { return path; };
    QSignalSpy spy(&picker, &AvatarPicker::changed);
    const QString before = dump(picker.value());

    button(picker, QStringLiteral("选择图片"))->click();
    // A picture that cannot be read emits nothing and leaves the value alone; the hint text is the
    // one sign of it.
    QCOMPARE(spy.size(), 0);
    QCOMPARE(dump(picker.value()), before);
    QCOMPARE(hint(picker)->text(), QStringLiteral("图片无法读取，请换一张"));

    path = _png_path;
    button(picker, QStringLiteral("选择图片"))->click();
    QCOMPARE(spy.size(), 1);
    QVERIFY(!picker.value()["image"].get<std::string>().empty());
    // The message outlives a successful pick, and below also a change of mode and back.
    QCOMPARE(hint(picker)->text(), QStringLiteral("图片无法读取，请换一张"));

    auto_radio(picker)->click();
    image_radio(picker)->click();
    QCOMPARE(hint(picker)->text(), QStringLiteral("图片无法读取，请换一张"));
}

// A cancelled dialog is not an error: unlike an unreadable file, it leaves the original hint in
// place.
void TestAvatarPicker::cancelled_file_changes_nothing()
{
    AvatarPicker picker;
    picker.set_value(image_spec(_b64, "#1565C0"));
    picker.choose_file = [](QWidget*) -> std::optional<QString> { return std::nullopt; };
    QSignalSpy spy(&picker, &AvatarPicker::changed);
    const QString before = dump(picker.value());
    button(picker, QStringLiteral("选择图片"))->click();
    QCOMPARE(spy.size(), 0);
    QCOMPARE(dump(picker.value()), before);
    QCOMPARE(hint(picker)->text(), QStringLiteral("建议正方形图片，将居中裁剪成圆形"));
}

// Supplies main() with the application object that widgets need. The moc include below is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestAvatarPicker)
#include "tst_avatar_picker.moc"
