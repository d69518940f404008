// The application style sheet: its rules parse, stand in the order that
// makes the cascade come out right, and colour the states that depend on
// that order.

// The sheet lives with the program (main/app), which this test group does
// not link; it has no dependencies beyond the palette, so it is built in.
#include "app/style_sheet.h"
#include "config/constants.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QtTest>

using namespace quorrin;

namespace {

QColor color_of(std::string_view hex)
{
    return QColor(QString::fromLatin1(hex.data(), qsizetype(hex.size())));
}

// The colour in the middle of `widget` as it is drawn inside `top`.
QColor centre_colour(QWidget* top, QWidget* widget)
{
    const QImage image = top->grab().toImage();
    const QPoint centre = widget->mapTo(top, widget->rect().center());
    return image.pixelColor(centre);
}

bool near(const QColor& a, const QColor& b)
{
    return qAbs(a.red() - b.red()) <= 2 && qAbs(a.green() - b.green()) <= 2
            && qAbs(a.blue() - b.blue()) <= 2;
}

// A dark rail panel holding one button, shown so that it gets polished.
struct Panel {
    QWidget top;
    QPushButton* button;
    explicit Panel(const QString& panel_name, const QString& button_name)
    {
        top.setObjectName(panel_name);
        top.setAttribute(Qt::WA_StyledBackground);
        top.resize(200, 80);
        button = new QPushButton(&top);
        button->setObjectName(button_name);
        button->setGeometry(20, 20, 160, 40);
        top.show();
        top.activateWindow();
        QApplication::setActiveWindow(&top);
    }
    // Hover as the style sees it: the pointer over the button.
    void hover()
    {
        // From outside first: a pointer left there by an earlier window
        // would otherwise not enter the button.
        QTest::mouseMove(&top, QPoint(2, 2));
        QTRY_VERIFY(!button->underMouse());
        QTest::mouseMove(button, button->rect().center());
        QTRY_VERIFY(button->underMouse());
    }
};

} // namespace

class TestStyleSheet : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void rules_stand_in_order();
    void pressed_primary_button_under_mouse_shows_primary();
    void checked_nav_item_under_mouse_shows_hover();
    void disabled_nav_item_never_shows_hover();
    void active_segment_button_is_filled();
    void label_inside_a_button_takes_text_colour();
};

void TestStyleSheet::initTestCase()
{
    // Qt reports a sheet it cannot parse only as a warning.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*[Ss]tyle ?[Ss]heet.*")));
    qApp->setStyleSheet(app_style_sheet());
}

void TestStyleSheet::rules_stand_in_order()
{
    const QString& sheet = app_style_sheet();
    QVERIFY(sheet.startsWith(QLatin1Char('\n')));
    QCOMPARE(&app_style_sheet(), &sheet);   // built once

    QStringList selectors;
    static const QRegularExpression rule(QStringLiteral("([^{}]+)\\{[^{}]*\\}"));
    for (const QRegularExpressionMatch& m : rule.globalMatch(sheet))
        selectors << m.captured(1).trimmed();
    const QStringList expected = {
        "QWidget", "#app-title", "#app-subtitle", "#topbar", "#status-label", "#seg",
        "#seg[active=\"true\"]", "QLineEdit", "QLineEdit:focus", "#primary-btn",
        "#primary-btn:hover", "#primary-btn:pressed", "#ghost-btn", "#ghost-btn:hover",
        "#msg-area", "#input", "#bubble", "#bubble-image", "#meta", "#system-notice", "#nav",
        "#nav-item", "#nav-item:hover:!disabled", "#nav-item:checked", "#nav-item:disabled",
        "#nav-collapse", "#nav-collapse:hover", "#nav-exit", "#nav-exit:hover", "#ai-page",
    };
    QCOMPARE(selectors, expected);
    QVERIFY(sheet.contains(
            "stop:0 #1565C0, stop:1 #1E88E5"));
    QVERIFY(sheet.contains("font-family: \"Microsoft YaHei\", sans-serif; color: #1F2937;"));
}

void TestStyleSheet::pressed_primary_button_under_mouse_shows_primary()
{
    Panel panel(QStringLiteral("ai-page"), QStringLiteral("primary-btn"));
    QPushButton* button = panel.button;
    QCOMPARE(centre_colour(&panel.top, button), color_of(palette::PRIMARY));

    panel.hover();
    QCOMPARE(centre_colour(&panel.top, button), color_of(palette::PRIMARY_LIGHT));

    button->setDown(true);
    QCOMPARE(centre_colour(&panel.top, button), color_of(palette::PRIMARY));
}

void TestStyleSheet::checked_nav_item_under_mouse_shows_hover()
{
    Panel panel(QStringLiteral("nav"), QStringLiteral("nav-item"));
    QPushButton* item = panel.button;
    item->setCheckable(true);
    const QColor rail(QStringLiteral("#0E2A47"));
    // rgba(255,255,255,0.12) over the rail.
    const QColor hover(qRound(14 + 241 * 0.12), qRound(42 + 213 * 0.12), qRound(71 + 184 * 0.12));

    QCOMPARE(centre_colour(&panel.top, item), rail);
    item->setChecked(true);
    QCOMPARE(centre_colour(&panel.top, item), color_of(palette::PRIMARY_LIGHT));
    panel.hover();
    const QColor shown = centre_colour(&panel.top, item);
    QVERIFY2(near(shown, hover), qPrintable(shown.name()));
}

void TestStyleSheet::disabled_nav_item_never_shows_hover()
{
    Panel panel(QStringLiteral("nav"), QStringLiteral("nav-item"));
    QPushButton* item = panel.button;
    item->setEnabled(false);
    panel.hover();
    QCOMPARE(centre_colour(&panel.top, item), QColor(QStringLiteral("#0E2A47")));
}

void TestStyleSheet::active_segment_button_is_filled()
{
    Panel panel(QStringLiteral("ai-page"), QStringLiteral("seg"));
    QPushButton* seg = panel.button;
    QCOMPARE(centre_colour(&panel.top, seg), color_of(palette::SURFACE));
    QVERIFY(seg->font().weight() < QFont::DemiBold);

    // The attribute selector is matched when the widget is polished.
    seg->setProperty("active", true);
    seg->style()->unpolish(seg);
    seg->style()->polish(seg);
    QCOMPARE(centre_colour(&panel.top, seg), color_of(palette::PRIMARY));
    QCOMPARE(seg->font().weight(), QFont::DemiBold);
    QCOMPARE(seg->palette().color(QPalette::ButtonText), QColor(Qt::white));

    seg->setProperty("active", false);
    seg->style()->unpolish(seg);
    seg->style()->polish(seg);
    QCOMPARE(centre_colour(&panel.top, seg), color_of(palette::SURFACE));
    QCOMPARE(seg->palette().color(QPalette::ButtonText), color_of(palette::TEXT));
}

void TestStyleSheet::label_inside_a_button_takes_text_colour()
{
    Panel panel(QStringLiteral("nav"), QStringLiteral("nav-item"));
    auto* label = new QLabel(QStringLiteral("聊天"), panel.button);
    label->show();
    label->ensurePolished();
    QCOMPARE(label->palette().color(QPalette::WindowText), color_of(palette::TEXT));
    QCOMPARE(panel.button->palette().color(QPalette::ButtonText), QColor(QStringLiteral("#E5EDF5")));
}

QTEST_MAIN(TestStyleSheet)
#include "tst_style_sheet.moc"
