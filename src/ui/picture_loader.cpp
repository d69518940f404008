#include "ui/picture_loader.h"

#include "ui/image_codec.h"
#include "ui/message_model.h"

#include <QThread>

#include <algorithm>
#include <string_view>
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

bool PictureLoader::_ensure_workers()
{
    const size_t most = size_t(std::clamp(QThread::idealThreadCount() / 2, 1, MAX_WORKERS));
    while (_workers.size() < most) {
        try {
            _workers.emplace_back([this] { _work(); });
        } catch (const std::system_error&) {
            break;   // no thread to be had: the workers there are do it
        }
    }
    return !_workers.empty();
}

void PictureLoader::load(std::string_view base64, std::shared_ptr<const void> owner, qreal dpr, MessageModel* model,
                         quint64 row_id)
{
    const quint64 id = ++_next_id;
    _pending.emplace(id, Target{QPointer<MessageModel>(model), row_id});
    {
        std::lock_guard<std::mutex> guard(_lock);
        _jobs.push_back(Job{id, base64, std::move(owner), dpr});
    }
    _wake.notify_one();
    // Without any worker it is decoded here and now, as it always was.
    if (!_ensure_workers())
        _decode_here();
}

bool PictureLoader::_help_batch_locked(std::unique_lock<std::mutex>& guard)
{
    if (!_batch || _batch->next >= _batch->size)
        return false;
    const size_t i = _batch->next++;
    // The batch, and with it its work, stays set until every index is
    // counted back.
    const std::function<void(size_t)>& work = _batch->work;
    guard.unlock();
    work(i);
    guard.lock();
    // The batch stays set until every index is counted back.
    if (++_batch->done == _batch->size)
        _batch_done.notify_all();
    return true;
}

void PictureLoader::_run_now(size_t n, std::function<void(size_t)> work)
{
    if (n == 0)
        return;
    size_t start = 0;
    // One alone is done here rather than handed over. The first picture
    // read loads Qt's image plugins; no worker asks for them at the same
    // time.
    if (n == 1 || !image_plugins_loaded()) {
        work(0);
        start = 1;
    }
    _start_batch(n, start, std::move(work));
    _finish_batch();
}

void PictureLoader::_start_batch(size_t n, size_t start, std::function<void(size_t)> work)
{
    Q_ASSERT(!_batch);
    if (start >= n)
        return;
    _ensure_workers();
    {
        std::lock_guard<std::mutex> guard(_lock);
        _batch = Batch{std::move(work), n, start, start};
    }
    _wake.notify_all();
}

void PictureLoader::_finish_batch()
{
    std::unique_lock<std::mutex> guard(_lock);
    if (!_batch)
        return;
    while (_help_batch_locked(guard)) {
    }
    _batch_done.wait(guard, [this] { return _batch->done == _batch->size; });
    _batch.reset();
}

std::vector<std::optional<PictureHead>> PictureLoader::read_heads(const std::vector<std::string_view>& texts,
                                                                  qreal dpr)
{
    // Reading the start of a text, or the whole of a short one, costs some
    // microseconds: here, one after the other. Only those that need more
    // go to the pool.
    std::vector<std::optional<PictureHead>> out(texts.size());
    std::vector<size_t> slow;
    for (size_t i = 0; i < texts.size(); ++i) {
        bool undecided = false;
        out[i] = read_picture_head_cheaply(texts[i], &undecided);
        if (undecided)
            slow.push_back(i);
    }
    // Each index is written by one thread; _lock hands the results back.
    _run_now(slow.size(), [&](size_t k) { out[slow[k]] = read_picture_head(texts[slow[k]], dpr); });
    return out;
}

namespace {

// The picture file a Base64 text holds. The text is copied in one step
// first: it came from another thread, and the race checker follows a
// block copy at a fraction of the cost of a byte-wise read.
std::shared_ptr<const QByteArray> _file_of(std::string_view base64)
{
    const QByteArray copy(base64.data(), static_cast<qsizetype>(base64.size()));
    return std::make_shared<const QByteArray>(decode_base64(copy));
}

// One picture of a batch: its file, and its pixels at bubble size when
// they are shown at once.
void _fill_ready(PictureLoader::Ready& out, std::string_view base64, bool decode, qreal dpr)
{
    out.bytes = _file_of(base64);
    if (decode)
        out.image = decode_bubble_bytes(*out.bytes, dpr);
}

} // namespace

std::vector<PictureLoader::Ready> PictureLoader::ready_now(const std::vector<std::string_view>& texts,
                                                          const std::vector<bool>& decode, qreal dpr)
{
    std::vector<Ready> out(texts.size());
    _run_now(texts.size(), [&](size_t i) { _fill_ready(out[i], texts[i], i < decode.size() && decode[i], dpr); });
    return out;
}

void PictureLoader::start_ready(std::vector<std::string_view> texts, std::vector<bool> decode, qreal dpr)
{
    Q_ASSERT(!_readying);
    _readying = std::make_unique<Readying>();
    Readying& r = *_readying;
    r.out.resize(texts.size());
    r.texts = std::move(texts);
    r.decode = std::move(decode);
    r.dpr = dpr;
    size_t start = 0;
    // The first picture read loads Qt's image plugins; no worker asks for
    // them at the same time.
    const auto work = [&r](size_t i) { _fill_ready(r.out[i], r.texts[i], i < r.decode.size() && r.decode[i], r.dpr); };
    if (!r.texts.empty() && !image_plugins_loaded()) {
        work(0);
        start = 1;
    }
    _start_batch(r.texts.size(), start, work);
}

std::vector<PictureLoader::Ready> PictureLoader::take_ready()
{
    if (!_readying)
        return {};
    _finish_batch();
    std::vector<Ready> out = std::move(_readying->out);
    _readying.reset();
    return out;
}

PictureLoader::Result PictureLoader::_decode(const Job& job)
{
    Result result {job.id, _file_of(job.base64), std::nullopt};
    result.image = decode_bubble_bytes(*result.bytes, job.dpr);
    return result;
}

void PictureLoader::_decode_here()
{
    std::deque<Job> jobs;
    {
        std::lock_guard<std::mutex> guard(_lock);
        jobs.swap(_jobs);
    }
    for (Job& job : jobs) {
        Result result = _decode(job);
        std::lock_guard<std::mutex> guard(_lock);
        _done.push_back(std::move(result));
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
            _wake.wait(guard, [this] {
                return _stopping || !_jobs.empty() || (_batch && _batch->next < _batch->size);
            });
            if (_stopping)
                return;
            // Pictures someone waits for come first.
            if (_help_batch_locked(guard))
                continue;
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        Result result = _decode(job);
        job.owner.reset();   // the text is no longer needed
        {
            std::lock_guard<std::mutex> guard(_lock);
            if (_stopping)
                return;
            _done.push_back(std::move(result));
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
        if (!target.model)
            continue;
        target.model->set_picture_bytes(target.row_id, std::move(result.bytes));
        if (result.image)
            target.model->set_bubble_picture(target.row_id, *std::move(result.image));
        else
            target.model->set_picture_failed(target.row_id);
    }
}

} // namespace quorrin
