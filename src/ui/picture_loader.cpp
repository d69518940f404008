#include "ui/picture_loader.h"

#include "ui/image_codec.h"
#include "ui/message_model.h"

#include <QThread>

#include <algorithm>
#include <system_error>

namespace quorrin {

namespace {

// The pictures decoded here are off screen, so there is no hurry: a few
// workers fill a whole history in a fraction of a second, and leave the
// other cores to the GUI thread, which lays out and paints meanwhile.
inline constexpr int MAX_WORKERS = 4;

} // namespace

PictureLoader::PictureLoader(QObject* parent) : QObject(parent)
{
    connect(this, &PictureLoader::_result_ready, this, &PictureLoader::_drain, Qt::QueuedConnection);
}

PictureLoader::~PictureLoader()
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        _stopping = true;
        _jobs.clear();
    }
    _wake.notify_all();
    for (std::thread& worker : _workers)
        worker.join();
    // Wake-ups still queued for this object are dropped with it.
}

void PictureLoader::load(std::shared_ptr<const QByteArray> bytes, qreal dpr, MessageModel* model, quint64 row_id)
{
    if (!bytes)
        return;
    const quint64 id = ++_next_id;
    _pending.emplace(id, Target{QPointer<MessageModel>(model), row_id});
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> guard(_lock);
        _jobs.push_back(Job{id, std::move(bytes), dpr});
        queued = _jobs.size();
    }
    _wake.notify_one();
    const size_t most = size_t(std::clamp(QThread::idealThreadCount() / 2, 1, MAX_WORKERS));
    if (_workers.size() >= most || queued == 0)
        return;
    try {
        _workers.emplace_back([this] { _work(); });
    } catch (const std::system_error&) {
        // No thread to be had: the workers there are take it; without any,
        // it is decoded here and now, as it always was.
        if (_workers.empty())
            _decode_here();
    }
}

void PictureLoader::_decode_here()
{
    std::deque<Job> jobs;
    {
        std::lock_guard<std::mutex> guard(_lock);
        jobs.swap(_jobs);
    }
    for (Job& job : jobs) {
        std::optional<QImage> image = _decode_bubble_bytes(*job.bytes, job.dpr);
        std::lock_guard<std::mutex> guard(_lock);
        _done.push_back(Result{job.id, std::move(image)});
    }
    _drain();
}

void PictureLoader::cancel_all()
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        _jobs.clear();
        _done.clear();
    }
    _pending.clear();
}

void PictureLoader::_work()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> guard(_lock);
            _wake.wait(guard, [this] { return _stopping || !_jobs.empty(); });
            if (_stopping)
                return;
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        std::optional<QImage> image = _decode_bubble_bytes(*job.bytes, job.dpr);
        job.bytes.reset();
        {
            std::lock_guard<std::mutex> guard(_lock);
            if (_stopping)
                return;
            _done.push_back(Result{job.id, std::move(image)});
        }
        emit _result_ready();
    }
}

void PictureLoader::_drain()
{
    std::vector<Result> done;
    {
        std::lock_guard<std::mutex> guard(_lock);
        done.swap(_done);
    }
    for (Result& result : done) {
        const auto it = _pending.find(result.id);
        if (it == _pending.end())
            continue;
        const Target target = it->second;
        _pending.erase(it);
        if (target.model && result.image)
            target.model->set_bubble_picture(target.row_id, *std::move(result.image));
    }
}

} // namespace quorrin
