#pragma once

// PictureLoader: the window's one pool of picture decoders. It reads the
// heads of a history's pictures and makes ready the pictures of rows about
// to be shown, with the calling thread helping its workers, and it fills
// the pictures of conversation rows that were built with a stand-in of the
// right size while the conversation is already on screen.

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorrin {

class MessageModel;
struct PictureHead;

class PictureLoader : public QObject {
    Q_OBJECT
public:
    explicit PictureLoader(QObject* parent);
    // Drops the decodes not started and joins the workers (each finishes at
    // most the picture it is on), so that none outlives what it uses.
    ~PictureLoader() override;

    // Decodes the picture file that the Base64 text `base64` holds, and
    // the picture to bubble size for a screen of `dpr`, on a worker, then
    // hands both to row `row_id` of `model` on this thread, unless the
    // model is gone or cancel_all came first. The text is not copied:
    // `owner` keeps it alive until the worker is done with it. A picture
    // that does not decode marks the row's picture as failed; its file is
    // handed over all the same.
    void load(std::string_view base64, std::shared_ptr<const void> owner, qreal dpr, MessageModel* model,
              quint64 row_id);
    // The heads of the pictures the texts hold, in order (read_picture_head).
    // The texts are only read.
    std::vector<std::optional<PictureHead>> read_heads(const std::vector<std::string_view>& texts, qreal dpr);
    // A picture made ready for its row: the file the Base64 text holds
    // and, where asked for, its pixels at bubble size (none when they do
    // not decode).
    struct Ready {
        std::shared_ptr<const QByteArray> bytes;
        std::optional<QImage> image;
    };
    // Every text made ready, in order, decoded where `decode` says so;
    // returns when all are done. The texts are only read.
    std::vector<Ready> ready_now(const std::vector<std::string_view>& texts, const std::vector<bool>& decode,
                                 qreal dpr);
    // ready_now in two halves, so that the caller can do other work while
    // the workers decode: start_ready hands the texts to the workers and
    // returns at once; take_ready helps them with what is left and returns
    // every text made ready, in order. The texts must stay valid until
    // then, and nothing else of this loader may wait for its workers in
    // between.
    void start_ready(std::vector<std::string_view> texts, std::vector<bool> decode, qreal dpr);
    std::vector<Ready> take_ready();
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
        std::string_view base64;
        std::shared_ptr<const void> owner;   // of the text
        qreal dpr = 1.0;                     // of the row's screen
    };
    struct Result {
        quint64 id;
        std::shared_ptr<const QByteArray> bytes;
        std::optional<QImage> image;
    };
    // What a worker makes of a job.
    static Result _decode(const Job& job);

    // Runs work(i) for every i below n on this thread and the workers;
    // returns when all are done.
    void _run_now(std::size_t n, std::function<void(std::size_t)> work);
    // The halves of _run_now: the workers start on the batch, and the
    // calling thread later helps with what is left and waits for the rest.
    void _start_batch(std::size_t n, std::size_t start, std::function<void(std::size_t)> work);
    void _finish_batch();
    // Starts workers up to the pool's size; false when there are none.
    bool _ensure_workers();
    // Under _lock: runs one index of the batch, if one is left.
    bool _help_batch_locked(std::unique_lock<std::mutex>& guard);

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
    // The batch of _run_now, set and cleared by the GUI thread; its
    // indices are handed out and counted back under _lock.
    struct Batch {
        std::function<void(std::size_t)> work;
        std::size_t size = 0;
        std::size_t next = 0;
        std::size_t done = 0;
    };
    std::optional<Batch> _batch;
    std::condition_variable _batch_done;
    std::vector<Result> _done;
    bool _stopping = false;

    // What start_ready hands to the batch, until take_ready (GUI thread;
    // each worker writes only the entries of `out` at the indices it was
    // handed, and hands them back under _lock).
    struct Readying {
        std::vector<std::string_view> texts;
        std::vector<bool> decode;
        qreal dpr = 1.0;
        std::vector<Ready> out;
    };
    std::unique_ptr<Readying> _readying;
};

} // namespace quorrin
