#include "ui/picture_loader.h"

#include "ui/image_codec.h"
#include "ui/widgets.h"

#include <QMetaObject>
#include <QPixmap>
#include <QThread>

#include <utility>

namespace quorrin {

namespace {

inline constexpr int MAX_WORKERS = 4;

} // namespace

PictureLoader::PictureLoader(QObject* parent) : QObject(parent)
{
    // The pictures decoded here are off screen, so there is no hurry: a few
    // workers fill a whole history in a fraction of a second, and leave the
    // other cores to the GUI thread, which lays out and paints meanwhile.
    _pool.setMaxThreadCount(qBound(1, QThread::idealThreadCount() / 2, MAX_WORKERS));
}

PictureLoader::~PictureLoader()
{
    _pool.clear();
    _pool.waitForDone();
    // Results posted but not yet delivered are dropped with this object.
}

void PictureLoader::load(QByteArray b64, MessageBubble* bubble)
{
    const quint64 id = ++_next_id;
    _pending.emplace(id, QPointer<MessageBubble>(bubble));
    // The worker touches its own copy of the text and this object, which
    // waits for it before it goes; the result travels by a queued call.
    _pool.start([this, id, b64 = std::move(b64)] {
        std::optional<QImage> image =
            _decode_bubble_image(std::string_view(b64.constData(), static_cast<size_t>(b64.size())));
        QMetaObject::invokeMethod(
            this, [this, id, image = std::move(image)] { _deliver(id, image); }, Qt::QueuedConnection);
    });
}

void PictureLoader::cancel_all()
{
    _pool.clear();
    _pending.clear();
}

void PictureLoader::_deliver(quint64 id, const std::optional<QImage>& image)
{
    const auto it = _pending.find(id);
    if (it == _pending.end())
        return;
    const QPointer<MessageBubble> bubble = it->second;
    _pending.erase(it);
    if (bubble && image)
        bubble->set_picture(QPixmap::fromImage(*image));
}

} // namespace quorrin
