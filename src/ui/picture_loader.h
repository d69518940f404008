#pragma once

// PictureLoader: fills the pictures of conversation rows that were built
// with a stand-in of the right size, decoding them on worker threads while
// the conversation is already on screen.

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>

#include <memory>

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

class MessageModel;

class PictureLoader : public QObject {
    Q_OBJECT
public:
    explicit PictureLoader(QObject* parent);
    // Drops the decodes not started and joins the workers (each finishes at
    // most the picture it is on), so that none outlives what it uses.
    ~PictureLoader() override;

    // Decodes the picture file `bytes` to bubble size for a screen of
    // `dpr` on a worker, then hands it to row `row_id` of `model` on this
    // thread, unless the model is gone or cancel_all came first. A picture
    // that does not decode leaves the row as it was built.
    void load(std::shared_ptr<const QByteArray> bytes, qreal dpr, MessageModel* model, quint64 row_id);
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
        std::shared_ptr<const QByteArray> bytes;
        qreal dpr = 1.0;   // of the row's screen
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
    struct Target {
        QPointer<MessageModel> model;
        quint64 row_id = 0;
    };
    std::unordered_map<quint64, Target> _pending;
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
