#pragma once

// PictureLoader: fills the pictures of bubbles that were built with a
// stand-in of the right size, decoding them on worker threads while the
// conversation is already on screen.

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorrin {

class MessageBubble;

class PictureLoader : public QObject {
    Q_OBJECT
public:
    explicit PictureLoader(QObject* parent);
    // Drops the decodes not started and joins the workers (each finishes at
    // most the picture it is on), so that none outlives what it uses.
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

signals:
    // Emitted by a worker when it has put a result into _done.
    void _result_ready();

private:
    struct Job {
        quint64 id;
        QByteArray b64;
        qreal dpr = 1.0;   // of the bubble's screen
    };
    struct Result {
        quint64 id;
        std::optional<QImage> image;
    };

    void _work();
    void _drain();
    void _decode_here();   // when no worker thread could be started

    // GUI thread only.
    quint64 _next_id = 0;
    std::unordered_map<quint64, QPointer<MessageBubble>> _pending;
    std::vector<std::thread> _workers;

    // The GUI thread appends to _jobs, clears it and sets _stopping; the
    // workers take from _jobs and append to _done; the GUI thread takes
    // from _done. All of it under _lock, which is never held while a
    // picture decodes or a signal is emitted.
    std::mutex _lock;
    std::condition_variable _wake;
    std::deque<Job> _jobs;
    std::vector<Result> _done;
    bool _stopping = false;
};

} // namespace quorrin
