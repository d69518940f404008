#include "ui/widgets.h"

#include "ui/avatar.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QSizePolicy>
#include <QVBoxLayout>

#include <cmath>

namespace quorrin {

namespace {

inline constexpr int PICTURE_BOX = 180;   // pictures fit within 180 × 180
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
    clip.addRoundedRect(QRectF(QPointF(0, 0), picture.deviceIndependentSize()),
                        BUBBLE_RADIUS, BUBBLE_RADIUS);
    painter.setClipPath(clip);
    painter.drawPixmap(0, 0, picture);
    return out;
}

// Scaled once here; the label then only blits the small copy.
QPixmap _shown_picture(const QPixmap& image)
{
    return _rounded(image.scaled(PICTURE_BOX, PICTURE_BOX, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

QWidget* _make_bubble(const std::optional<QString>& text, const std::optional<QPixmap>& image,
                      QWidget* parent)
{
    if (image && !image->isNull()) {
        auto* label = new QLabel(parent);
        label->setObjectName(QStringLiteral("bubble-image"));
        label->setPixmap(_shown_picture(*image));
        return label;
    }
    QLabel* label = _plain_label(text.value_or(QString()), "bubble", parent);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

} // namespace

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
    std::optional<AvatarSpec> spec;
    if (avatar.is_object())
        spec = AvatarSpec::from_dict(avatar);
    avatar_label->setPixmap(avatar_pixmap(nickname, avatar_size, spec));

    auto* column = new QVBoxLayout();
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(_plain_label(nickname + QStringLiteral("  ") + format_time(ts), "meta", this));
    QWidget* bubble = _make_bubble(text, image, this);
    if (image && !image->isNull())
        _picture = static_cast<QLabel*>(bubble);
    column->addWidget(bubble);
    column->addStretch(1);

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
    if (_picture && !image.isNull())
        _picture->setPixmap(_shown_picture(image));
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
