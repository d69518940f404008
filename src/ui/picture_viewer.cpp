/*
 * Decodes one picture from its file bytes and shows it in a scrolling window that can zoom, pan,
 * save and copy. Buttons, keys, the wheel and viewport resizes change the zoom through _set_zoom,
 * which clamps it, updates the percentage and has _show_scaled resize the canvas and place the
 * scroll bars. The fitting flag decides whether a resize picks a new zoom; a manual step clears
 * it. The received bytes and the decoded image are kept side by side: saving writes the bytes,
 * while display and clipboard use the image. The context menu builder at the end stands apart and
 * only wires up the callbacks it is given.
 */
#include "ui/picture_viewer.h"

#include "ui/image_codec.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace quorrin {

namespace {

// A picture counts as much taller than the window when fitting it whole
// would leave it narrower than this share of the window's width.
inline constexpr double READABLE_SHARE = 0.5;

// The format comes from the content, not from the file name, so a JPEG named "a.png" is still
// reported as "jpeg". Empty when Qt recognises no format.
QString detected_format(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(QImageReader::imageFormat(&buffer)).toLower();
}

// Maps "jpeg" to the usual "jpg"; an unrecognised format falls back to "png", so a suggested name
// always has an extension.
QString extension_of(const QString& format)
{
    if (format == u"jpeg" || format == u"jpg")
        return QStringLiteral("jpg");
    return format.isEmpty() ? QStringLiteral("png") : format;
}

} // namespace

// The picture at the viewer's zoom. Shrunk, it keeps one smooth copy at
// the shown size (never larger than the picture); enlarged, it paints only
// the part in view straight from the picture, so that a zoom of 16 costs
// no more memory than a zoom of 1.
class PictureViewer::Canvas : public QLabel {
public:
    using QLabel::QLabel;

    // Keeps only a pointer to `picture`, so the image must stay in place while the canvas can
    // paint. At zoom 1 and above the null image assigned to _shrunk frees the earlier copy and
    // switches paintEvent to drawing from the picture.
    void show_at(const QImage& picture, double zoom, const QSize& shown)
    {
        _picture = &picture;
        _zoom = zoom;
        _shrunk = zoom < 1.0 ? picture.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation) : QImage();
        resize(shown);
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // Until show_at has run, this is an ordinary label; that is how the message for an
        // undecodable picture gets painted.
        if (!_picture) {
            QLabel::paintEvent(event);
            return;
        }
        QPainter painter(this);
        const QRect exposed = event->rect();
        if (!_shrunk.isNull()) {
            // The copy has the size of the widget, so the exposed rectangle serves as both target
            // and source.
            painter.drawImage(exposed, _shrunk, exposed);
            return;
        }
        // Smoothing stops at zoom 4, from where single picture pixels show as sharp squares.
        painter.setRenderHint(QPainter::SmoothPixmapTransform, _zoom < 4.0);
        painter.scale(_zoom, _zoom);
        // Converts the exposed area to picture coordinates. At zoom 4, an exposed 200x80 at (100,
        // 40) becomes 50x20 at (25, 10), then 52x22 at (24, 9) with the margin. The extra pixel
        // covers fractional edges and gives smoothing its neighbours; the intersection keeps the
        // result inside the picture.
        const QRectF source = QRectF(exposed.x() / _zoom, exposed.y() / _zoom, exposed.width() / _zoom,
                                     exposed.height() / _zoom)
                                      .adjusted(-1, -1, 1, 1)
                                      .intersected(QRectF(_picture->rect()));
        painter.drawImage(source, *_picture, source);
    }

private:
    const QImage* _picture = nullptr;   // the viewer's own, which outlives the canvas
    double _zoom = 1.0;
    QImage _shrunk;
};

PictureViewer::PictureViewer(const QByteArray& bytes, const QString& name, QWidget* parent)
    : QWidget(parent, Qt::Window), _bytes(bytes), _name(name), _format(detected_format(bytes))
{
    setObjectName(QStringLiteral("picture-viewer"));
    // close() also deletes the viewer, so it has to be created with new, and holders of a pointer
    // must expect it to vanish.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(name.isEmpty() ? QStringLiteral("查看图片") : name);
    // When decoding fails _image stays null, which is what is_valid() tests; the window still
    // opens.
    if (std::optional<QImage> image = decode_picture_bytes(bytes))
        _image = *std::move(image);

    _area = new QScrollArea(this);
    _area->setObjectName(QStringLiteral("picture-area"));
    _area->setAlignment(Qt::AlignCenter);
    // The canvas size expresses the zoom, so the scroll area must not stretch it to the viewport.
    _area->setWidgetResizable(false);
    _canvas = new Canvas;
    _canvas->setObjectName(QStringLiteral("picture-canvas"));
    _area->setWidget(_canvas);
    _area->viewport()->installEventFilter(this);

    auto* bar = new QHBoxLayout;
    const auto button = [this, bar](const QString& text, const QString& tip, auto slot) {
        auto* b = new QPushButton(text, this);
        b->setToolTip(tip);
        // Without focus on the buttons, a click on one does not take the keyboard away from the
        // zoom shortcuts.
        b->setFocusPolicy(Qt::NoFocus);
        connect(b, &QPushButton::clicked, this, slot);
        bar->addWidget(b);
        return b;
    };
    button(QStringLiteral("−"), QStringLiteral("缩小"), &PictureViewer::zoom_out)->setObjectName("zoom-out");
    _zoom_label = new QLabel(this);
    _zoom_label->setObjectName(QStringLiteral("zoom-label"));
    _zoom_label->setMinimumWidth(48);
    _zoom_label->setAlignment(Qt::AlignCenter);
    bar->addWidget(_zoom_label);
    button(QStringLiteral("+"), QStringLiteral("放大"), &PictureViewer::zoom_in)->setObjectName("zoom-in");
    button(QStringLiteral("1:1"), QStringLiteral("原始大小"), &PictureViewer::actual_size)->setObjectName("zoom-actual");
    button(QStringLiteral("适应窗口"), QStringLiteral("适应窗口"), &PictureViewer::fit)->setObjectName("zoom-fit");
    bar->addStretch(1);
    _status_label = new QLabel(this);
    _status_label->setObjectName(QStringLiteral("viewer-status"));
    bar->addWidget(_status_label);
    button(QStringLiteral("保存图片…"), QString(), [this] { save(); })->setObjectName("save-picture");
    button(QStringLiteral("复制图片"), QString(), &PictureViewer::copy_to_clipboard)->setObjectName("copy-picture");
    connect(this, &PictureViewer::status, _status_label, &QLabel::setText);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->addWidget(_area, 1);
    auto* bar_holder = new QHBoxLayout;
    bar_holder->setContentsMargins(8, 0, 8, 0);
    bar_holder->addLayout(bar);
    layout->addLayout(bar_holder);

    if (!is_valid())
        _canvas->setText(QStringLiteral("无法显示这张图片"));
    resize(900, 700);
    // A first fit with the size known so far; because it leaves fit mode on, the viewport's later
    // resize events correct it.
    _set_zoom(fit_zoom(_area->viewport()->size()), true);
}

// For a 900x700 area, a 3000x2000 picture gives min(0.3, 0.35) = 0.3 and is shown whole. A
// 1000x10000 one gives 0.07, only 70 pixels wide and below the 450 limit, so its width is fitted
// at 0.9 instead.
double PictureViewer::fit_zoom(const QSize& area) const
{
    if (_image.isNull() || area.width() <= 0 || area.height() <= 0)
        return 1.0;
    const double w = _image.width(), h = _image.height();
    const double by_width = area.width() / w, by_height = area.height() / h;
    double zoom = std::min(by_width, by_height);
    // A tall screenshot fitted whole is a thin unreadable strip: fit its
    // width and let it scroll; likewise the height of a wide panorama.
    if (w * zoom < area.width() * READABLE_SHARE && by_height < by_width)
        zoom = by_width;
    else if (h * zoom < area.height() * READABLE_SHARE && by_width < by_height)
        zoom = by_height;
    // Small pictures stay at 1.0. The lower limit can win over fitting: 60000x60000 in 900x700
    // would need about 0.012, gets 0.02 and scrolls.
    return std::clamp(std::min(zoom, 1.0), MIN_ZOOM, MAX_ZOOM);
}

void PictureViewer::zoom_in()
{
    // Steps multiply, so one in and one out cancel, except at the limits: 15 goes to 16, not
    // 18.75, and then back to 12.8.
    _set_zoom(_zoom * ZOOM_STEP, false);
}

void PictureViewer::zoom_out()
{
    _set_zoom(_zoom / ZOOM_STEP, false);
}

void PictureViewer::actual_size()
{
    _set_zoom(1.0, false);
}

void PictureViewer::fit()
{
    _set_zoom(fit_zoom(_area->viewport()->size()), true);
}

void PictureViewer::_set_zoom(double zoom, bool fitting)
{
    _fitting = fitting;
    _zoom = std::clamp(zoom, MIN_ZOOM, MAX_ZOOM);
    _zoom_label->setText(QStringLiteral("%1%").arg(qRound(_zoom * 100)));
    _show_scaled();
}

void PictureViewer::_show_scaled()
{
    if (_image.isNull())
        return;
    // Keeps the middle of what is shown in the middle while zooming.
    QScrollBar* h = _area->horizontalScrollBar();
    QScrollBar* v = _area->verticalScrollBar();
    const QSize old = _canvas->size();
    // The viewport's centre as a share of the old canvas. With a canvas 1000 wide, a viewport of
    // 400 and a scroll value of 300, cx is 0.5; at a new width of 1250 the value becomes 625 - 200
    // = 425.
    const double cx = old.width() > 0 ? (h->value() + _area->viewport()->width() / 2.0) / old.width() : 0.5;
    const double cy = old.height() > 0 ? (v->value() + _area->viewport()->height() / 2.0) / old.height() : 0.5;
    // At least one pixel each way: a side of 10 pixels at zoom 0.02 would otherwise round to 0.
    const QSize shown(std::max(1, int(std::lround(_image.width() * _zoom))),
                      std::max(1, int(std::lround(_image.height() * _zoom))));
    // Must come after the old size and scroll values are read and before the new ones are set,
    // since resizing the canvas changes the scroll bars' ranges and setValue clamps to them.
    _canvas->show_at(_image, _zoom, shown);
    h->setValue(int(cx * shown.width() - _area->viewport()->width() / 2.0));
    // Fit mode starts at the top, so a tall picture fitted by width is read from its beginning.
    v->setValue(_fitting ? 0 : int(cy * shown.height() - _area->viewport()->height() / 2.0));
}

// "shot.final.png" holding a JPEG becomes "shot.final.jpg": only the last suffix is dropped and
// the detected format supplies the new one.
QString PictureViewer::suggested_file_name() const
{
    QString base = QFileInfo(_name).completeBaseName();
    // Only a plain name is offered: no folders, nothing hidden.
    base.remove(u'/').remove(u'\\').remove(u':');
    while (base.startsWith(u'.'))
        base.remove(0, 1);
    if (base.trimmed().isEmpty())
        base = QStringLiteral("图片");
    return base + u'.' + extension_of(_format);
}

bool PictureViewer::save()
{
    if (!is_valid())
        return false;
    const QString ext = extension_of(_format);
    const QString filter = QStringLiteral("图片 (*.%1)").arg(ext);
    const QString suggested = suggested_file_name();
    const QString path = _ask_path
            ? _ask_path(this, suggested, filter)
            : QFileDialog::getSaveFileName(
                      this, QStringLiteral("保存图片"),
                      QStandardPaths::writableLocation(QStandardPaths::PicturesLocation) + u'/' + suggested, filter);
    if (path.isEmpty())
        return false;
    // The file as it came: a PNG stays the PNG that was received, any
    // other format keeps its own bytes.
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // open, short write or failed commit leaves an existing file as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(_bytes) != _bytes.size() || !file.commit()) {
        emit status(QStringLiteral("无法保存图片：%1").arg(file.errorString()));
        return false;
    }
    emit status(QStringLiteral("已保存到 %1").arg(QFileInfo(path).fileName()));
    return true;
}

void PictureViewer::copy_to_clipboard()
{
    if (!is_valid())
        return;
    // Puts the decoded pixels on the clipboard, not the received file.
    QApplication::clipboard()->setImage(_image);
    emit status(QStringLiteral("已复制图片"));
}

void PictureViewer::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        close();
        return;
    // Plus and equals share a key on many layouts, as do minus and underscore, so zooming works
    // with or without Shift.
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        zoom_in();
        return;
    case Qt::Key_Minus:
    case Qt::Key_Underscore:
        zoom_out();
        return;
    case Qt::Key_1:
        actual_size();
        return;
    case Qt::Key_0:
        fit();
        return;
    default:
        break;
    }
    if (event->matches(QKeySequence::Copy)) {
        copy_to_clipboard();
        return;
    }
    if (event->matches(QKeySequence::Save)) {
        save();
        return;
    }
    QWidget::keyPressEvent(event);
}


// Returning true consumes an event; resizes go on to the scroll area after the refit, which it
// needs for its own layout.
bool PictureViewer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != _area->viewport())
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Resize:
        // The viewport has its size only once the layout has run.
        if (_fitting)
            _set_zoom(fit_zoom(_area->viewport()->size()), true);
        break;
    case QEvent::Wheel: {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        const int delta = wheel->angleDelta().y();
        if (delta > 0)
            zoom_in();
        else if (delta < 0)
            zoom_out();
        // Consumed even when the vertical delta is 0, so the wheel never scrolls the area. Each
        // event is one zoom step, whatever the size of its delta.
        return true;
    }
    case QEvent::MouseButtonPress: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            _dragging = true;
            _drag_from = mouse->position().toPoint();
            _area->viewport()->setCursor(Qt::ClosedHandCursor);
            return true;
        }
        break;
    }
    case QEvent::MouseMove:
        if (_dragging) {
            const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
            const QPoint moved = at - _drag_from;
            // Moving the reference point along makes each move relative to the last one. Dragging
            // 10 pixels right lowers the scroll value by 10, so the picture follows the pointer.
            _drag_from = at;
            _area->horizontalScrollBar()->setValue(_area->horizontalScrollBar()->value() - moved.x());
            _area->verticalScrollBar()->setValue(_area->verticalScrollBar()->value() - moved.y());
            return true;
        }
        break;
    case QEvent::MouseButtonRelease:
        if (_dragging) {
            _dragging = false;
            _area->viewport()->unsetCursor();
            return true;
        }
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

QMenu* picture_menu(QWidget* parent, std::function<void()> open, std::function<void()> save,
                    std::function<void()> copy)
{
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("picture-menu"));
    const auto add = [menu](const QString& text, std::function<void()> action) {
        QAction* a = menu->addAction(text);
        // An empty callback leaves its entry visible but disabled. The test comes before the move
        // into the lambda, which then owns the callback for as long as the connection lasts.
        if (action)
            QObject::connect(a, &QAction::triggered, menu, [action = std::move(action)] { action(); });
        else
            a->setEnabled(false);
    };
    add(QStringLiteral("查看图片"), std::move(open));
    add(QStringLiteral("保存图片…"), std::move(save));
    add(QStringLiteral("复制图片"), std::move(copy));
    return menu;
}

} // namespace quorrin
