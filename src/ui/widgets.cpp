#include "ui/widgets.h"

#include "ui/avatar.h"
#include "ui/image_codec.h"

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QSizePolicy>
#include <QTextLayout>
#include <QTextOption>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quorrin {

namespace {

inline constexpr qreal BUBBLE_RADIUS = 12;
// Years 1 to 9999: the range every local-time conversion accepts.
inline constexpr double MIN_TS = -62135596800.0;
inline constexpr double MAX_TS = 253402300799.0;

QLabel* _plain_label(const QString& text, const char* object_name, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);   // other members' text is never markup
    label->setText(text);
    label->setObjectName(QString::fromLatin1(object_name));
    return label;
}

// A style sheet's border-radius does not clip a label's pixmap, so the
// picture gets the bubble's rounded corners itself.
QPixmap _rounded(const QPixmap& picture)
{
    QPixmap out(picture.size());
    out.setDevicePixelRatio(picture.devicePixelRatio());
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    // A small picture, now shown at its own size, gets smaller corners.
    const QSizeF size = picture.deviceIndependentSize();
    const qreal radius = std::min(BUBBLE_RADIUS, std::min(size.width(), size.height()) / 4);
    clip.addRoundedRect(QRectF(QPointF(0, 0), size), radius, radius);
    painter.setClipPath(clip);
    painter.drawPixmap(0, 0, picture);
    return out;
}

// The size a picture is shown at, from the picture itself: its size in
// layout pixels (a picture decoded for a dense screen carries its ratio)
// fitted into the bubble's box.
QSize _shown_size(const QPixmap& image)
{
    const QSizeF logical = image.deviceIndependentSize();
    return bubble_image_size(QSize(qRound(logical.width()), qRound(logical.height())));
}

// Scaled once here, to the screen's device pixels, so that the label only
// blits the copy and nothing is stretched on a dense screen.
QPixmap _shown_picture(const QPixmap& image, const QSize& shown, qreal dpr)
{
    const QSize pixels = device_size(shown, dpr);
    QPixmap fitted = image.size() == pixels
        ? image
        : image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    fitted.setDevicePixelRatio(dpr);
    return _rounded(fitted);
}

QWidget* _make_bubble(const std::optional<QString>& text, const std::optional<QPixmap>& image,
                      qreal dpr, QWidget* parent)
{
    if (image && !image->isNull()) {
        auto* label = new QLabel(parent);
        label->setObjectName(QStringLiteral("bubble-image"));
        label->setPixmap(_shown_picture(*image, _shown_size(*image), dpr));
        return label;
    }
    auto* label = new BubbleText(text.value_or(QString()), parent);
    label->setObjectName(QStringLiteral("bubble"));
    return label;
}

// The narrowest a text bubble gets, in average characters: it then breaks
// its text anywhere rather than widen the conversation.
inline constexpr int MIN_TEXT_CHARS = 4;

} // namespace

BubbleText::BubbleText(const QString& text, QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);   // other members' text is never markup
    setText(text);
    setWordWrap(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

QMargins BubbleText::_chrome() const
{
    // The style sheet's border and padding are part of the contents margins.
    const int m = margin();
    return contentsMargins() + QMargins(m, m, m, m);
}

int BubbleText::_lay_out(QTextLayout& layout, qreal width) const
{
    QString shown = text();
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    layout.setText(shown);
    layout.setFont(font());
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    const QFontMetricsF metrics(font());
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max<qreal>(width, 1));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    if (layout.lineCount() == 0)
        y = metrics.height();   // an empty bubble is one line high
    return static_cast<int>(std::ceil(y));
}

int BubbleText::heightForWidth(int width) const
{
    const QMargins chrome = _chrome();
    const int text_width = width - chrome.left() - chrome.right();
    if (text_width != _hfw_width) {
        QTextLayout layout;
        _hfw_height = _lay_out(layout, text_width);
        _hfw_width = text_width;
    }
    return _hfw_height + chrome.top() + chrome.bottom();
}

QSize BubbleText::sizeHint() const
{
    if (!_natural.isValid()) {
        QTextLayout layout;
        const int height = _lay_out(layout, 1 << 20);
        qreal widest = 0;
        for (int i = 0; i < layout.lineCount(); ++i)
            widest = std::max(widest, layout.lineAt(i).naturalTextWidth());
        _natural = QSize(static_cast<int>(std::ceil(widest)), height);
    }
    const QMargins chrome = _chrome();
    return _natural.grownBy(chrome);
}

QSize BubbleText::minimumSizeHint() const
{
    const QMargins chrome = _chrome();
    const int text_width = std::min(sizeHint().width() - chrome.left() - chrome.right(),
                                    MIN_TEXT_CHARS * fontMetrics().averageCharWidth());
    // At least one line high; the height for the width given comes from
    // heightForWidth, and the least width's height would make the column
    // ask for far more than it needs.
    return QSize(text_width + chrome.left() + chrome.right(), sizeHint().height());
}

void BubbleText::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);   // border and background, as a label draws them
    const QMargins chrome = _chrome();
    const QRect area = rect().marginsRemoved(chrome);
    QTextLayout layout;
    const int height = _lay_out(layout, area.width());
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    // Centred vertically like a label's text, should the bubble be taller.
    const int top = area.top() + std::max(0, (area.height() - height) / 2);
    layout.draw(&painter, QPointF(area.left(), top));
}

void BubbleText::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        _natural = QSize();
        _hfw_width = -1;
    }
    QLabel::changeEvent(event);
}

QString format_time(const Json& ts)
{
    if (!ts.is_number())
        return QString();
    const double seconds = ts.get<double>();
    if (!std::isfinite(seconds) || seconds == 0.0 || seconds < MIN_TS || seconds > MAX_TS)
        return QString();
    const auto whole = static_cast<qint64>(std::floor(seconds));
    const QDateTime local = QDateTime::fromSecsSinceEpoch(whole).toLocalTime();
    if (!local.isValid())
        return QString();
    return local.toString(QStringLiteral("HH:mm"));
}

MessageBubble::MessageBubble(const QString& nickname, const Json& ts, bool is_self,
                             const std::optional<QString>& text,
                             const std::optional<QPixmap>& image, const Json& avatar,
                             int avatar_size, QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 4, 4, 4);
    row->setSpacing(8);

    auto* avatar_label = new QLabel(this);
    avatar_label->setFixedSize(avatar_size, avatar_size);
    std::optional<Avatar> spec;
    if (avatar.is_object())
        spec = Avatar::from_json(avatar);
    // Drawn at the screen's density: a 1× avatar would be stretched soft.
    const qreal dpr = devicePixelRatioF();
    avatar_label->setPixmap(avatar_pixmap(nickname, avatar_size, spec, dpr));

    auto* column = new QVBoxLayout();
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(_plain_label(nickname + QStringLiteral("  ") + format_time(ts), "meta", this));
    QWidget* bubble = _make_bubble(text, image, dpr, this);
    if (image && !image->isNull()) {
        _picture = static_cast<QLabel*>(bubble);
        _picture_size = _shown_size(*image);
    }
    column->addWidget(bubble);
    column->addStretch(1);
    _column = column;

    if (is_self) {
        row->addStretch(1);
        row->addLayout(column);
        row->addWidget(avatar_label, 0, Qt::AlignTop);
    } else {
        row->addWidget(avatar_label, 0, Qt::AlignTop);
        row->addLayout(column);
        row->addStretch(1);
    }
}

void MessageBubble::set_picture(const QPixmap& image)
{
    // The bubble keeps the size it was built at, which its stand-in gave.
    if (_picture && !image.isNull())
        _picture->setPixmap(_shown_picture(image, _picture_size, devicePixelRatioF()));
}

void MessageBubble::set_pending(bool pending)
{
    if (!_pending) {
        if (!pending)
            return;
        _pending = _plain_label(QStringLiteral("发送中…"), "pending-mark", this);
        _pending->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        _pending->setStyleSheet(QStringLiteral("color:#6B7280;font-size:11px;"));
        // Above the column's trailing stretch.
        static_cast<QVBoxLayout*>(_column)->insertWidget(_column->count() - 1, _pending);
    }
    _pending->setVisible(pending);
}

SystemNotice::SystemNotice(const QString& text, QWidget* parent)
    : QLabel(parent)
{
    setObjectName(QStringLiteral("system-notice"));
    setTextFormat(Qt::PlainText);
    setText(text);
    setAlignment(Qt::AlignCenter);
    // Wrapping keeps a long notice (the connection hint) from widening the
    // message column past the window; a short one still sits on one line.
    setWordWrap(true);
}

QSize SystemNotice::sizeHint() const
{
    if (text().isEmpty())
        return QLabel::sizeHint();
    // QLabel's own hint for wrapped text narrows short texts to look
    // balanced, which would break a short notice into two lines.
    const int flags = static_cast<int>(alignment()) | Qt::TextExpandTabs;
    const QRect line = fontMetrics().boundingRect(QRect(0, 0, 1 << 20, 1 << 20), flags, text());
    const QMargins margins = contentsMargins();
    const int extra = 2 * margin();
    return QSize(line.width() + extra + margins.left() + margins.right(),
                 line.height() + extra + margins.top() + margins.bottom())
        .expandedTo(minimumSize());
}

} // namespace quorrin
