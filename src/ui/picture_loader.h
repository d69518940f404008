#pragma once

// PictureLoader: fills the pictures of bubbles that were built with a
// stand-in of the right size, decoding them on worker threads while the
// conversation is already on screen.

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <cstddef>
#include <optional>
#include <unordered_map>

namespace quorrin {

class MessageBubble;

class PictureLoader : public QObject {
    Q_OBJECT
public:
    explicit PictureLoader(QObject* parent);
    // Drops the decodes not started and waits for the running ones (at
    // most one picture per worker), so that no worker outlives the loader.
    ~PictureLoader() override;

    // Decodes the picture that the Base64 text `b64` holds to bubble size
    // on a worker, then shows it in `bubble` on this thread, unless the
    // bubble is gone or cancel_all came first. A picture that does not
    // decode leaves the bubble as it was built.
    void load(QByteArray b64, MessageBubble* bubble);
    // Forgets every picture not yet shown; workers still busy deliver into
    // nothing.
    void cancel_all();
    // Pictures handed to load and not yet shown or dropped.
    std::size_t pending() const { return _pending.size(); }

private:
    void _deliver(quint64 id, const std::optional<QImage>& image);

    // Only the GUI thread reads or writes these two; a worker sees its id
    // and its text, both copied into its task.
    quint64 _next_id = 0;
    std::unordered_map<quint64, QPointer<MessageBubble>> _pending;
    QThreadPool _pool;
};

} // namespace quorrin
