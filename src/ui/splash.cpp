#include "ui/splash.h"

#include "config/constants.h"

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QRegion>
#include <QScreen>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace quorrin {

namespace {

QColor palette_color(std::string_view hex)
{
    return QColor(QString::fromLatin1(hex.data(), static_cast<qsizetype>(hex.size())));
}

// Rounds towards minus infinity, also for a screen narrower than the card.
int floor_half(int value)
{
    return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

QLabel* make_label(const QString& text, int points, bool bold, const char* style, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    QFont font(QStringLiteral("Microsoft YaHei"), points);
    font.setBold(bold);
    label->setFont(font);
    label->setStyleSheet(QString::fromLatin1(style));
    return label;
}

QPainterPath card_path(const QSize& size)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, size.width(), size.height()),
                        SplashScreen::RADIUS, SplashScreen::RADIUS);
    return path;
}

} // namespace

QPoint centered_position(const QRect& available, const QSize& size)
{
    return {available.x() + floor_half(available.width() - size.width()),
            available.y() + floor_half(available.height() - size.height())};
}

SplashScreen::SplashScreen()
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(WIDTH, HEIGHT);

    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(28, 30, 28, 24);
    box->setSpacing(10);
    box->addWidget(make_label(QStringLiteral("Quorrin"), 40, true, "color: white;", this));
    box->addWidget(make_label(QString::fromUtf8("蓝盾局域网 · 群聊工具"), 13, false,
                              "color: rgba(255,255,255,0.85);", this));
    box->addItem(new QSpacerItem(0, 16, QSizePolicy::Minimum, QSizePolicy::Expanding));

    _bar = new QProgressBar(this);
    _bar->setRange(0, 100);
    _bar->setValue(0);
    _bar->setTextVisible(false);
    _bar->setFixedHeight(6);
    _bar->setStyleSheet(QStringLiteral(
        "QProgressBar{border:none;background:rgba(255,255,255,0.25);border-radius:3px;}"
        "QProgressBar::chunk{background:white;border-radius:3px;}"));
    box->addWidget(_bar);

    box->addWidget(make_label(QString::fromUtf8("点击任意处跳过"), 10, false,
                              "color: rgba(255,255,255,0.55);", this));

    _progress = new QPropertyAnimation(_bar, "value", this);
    _progress->setStartValue(0);
    _progress->setEndValue(100);
    _progress->setDuration(PROGRESS_MS);
    _progress->setEasingCurve(QEasingCurve::InOutCubic);
    connect(_progress, &QPropertyAnimation::finished, this, &SplashScreen::_fade_out);

    _center();
}

SplashScreen::~SplashScreen() = default;

void SplashScreen::play()
{
    if (_phase != Phase::idle)
        return;
    _phase = Phase::fadein;
    setWindowOpacity(0.0);
    _fade = _new_fade(0.0, 1.0, FADE_IN_MS);
    connect(_fade, &QPropertyAnimation::finished, this, &SplashScreen::_run_progress);
    _fade->start();
}

void SplashScreen::_run_progress()
{
    _phase = Phase::progress;
    _progress->start();
}

void SplashScreen::_fade_out()
{
    _phase = Phase::fadeout;
    _retire_fade();
    setWindowOpacity(1.0);
    _fade = _new_fade(1.0, 0.0, FADE_OUT_MS);
    // finished() is delivered after the animation tick that ended the fade:
    // its receiver runs a modal dialog, and animations started or running
    // in that dialog (and this splash's own bar) would stand still for as
    // long as a tick is on the stack.
    connect(_fade, &QPropertyAnimation::finished, this,
            [this] { QMetaObject::invokeMethod(this, &SplashScreen::_done, Qt::QueuedConnection); });
    _fade->start();
}

void SplashScreen::_done()
{
    if (_finished)
        return;
    _finished = true;
    hide();
    emit finished();
}

QPropertyAnimation* SplashScreen::_new_fade(qreal from, qreal to, int ms)
{
    auto* fade = new QPropertyAnimation(this, "windowOpacity", this);
    fade->setStartValue(from);
    fade->setEndValue(to);
    fade->setDuration(ms);
    fade->setEasingCurve(QEasingCurve::InOutQuad);
    return fade;
}

void SplashScreen::_retire_fade()
{
    if (!_fade)
        return;
    QPropertyAnimation* old = _fade;
    _fade = nullptr;
    // Disconnect before stopping: stopping at the end would still report
    // it. A fade is never on the stack here (its end only posts _done), so
    // releasing it at the next return to the event loop is safe.
    disconnect(old, nullptr, this, nullptr);
    old->stop();
    old->deleteLater();
}

void SplashScreen::_center()
{
    QScreen* s = screen();
    if (!s)
        return;
    const QRect available = s->availableGeometry();
    if (available.isNull())
        return;
    move(centered_position(available, size()));
}

void SplashScreen::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, width(), height());
    gradient.setColorAt(0.0, palette_color(palette::PRIMARY));
    gradient.setColorAt(1.0, palette_color(palette::PRIMARY_LIGHT));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRoundedRect(QRectF(0, 0, width(), height()), RADIUS, RADIUS);
}

void SplashScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const QPolygon polygon = card_path(size()).toFillPolygon().toPolygon();
    setMask(QRegion(polygon, Qt::OddEvenFill));
}

void SplashScreen::mousePressEvent(QMouseEvent* event)
{
    // Window systems without input shapes still deliver presses on the
    // transparent corners; they must not skip either.
    if (!mask().isEmpty() && !mask().contains(event->position().toPoint())) {
        event->ignore();
        return;
    }
    if (_phase == Phase::fadein || _phase == Phase::progress)
        _fade_out();
}

} // namespace quorrin
