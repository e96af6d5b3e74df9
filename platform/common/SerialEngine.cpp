#include "platform/common/SerialEngine.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/common/ComName.h"

namespace platform::serial {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

} // namespace

// One StartComm, from the request to the close. Closures posted to the main
// thread hold it, never the engine, so a closure that outlives its opening
// (or the engine) finds it retired.
struct SerialEngine::Opening {
    SerialEngine* owner = nullptr; // main thread only, while `live`
    std::string commName;
    // The device's key, as its system named it to the opener; set before
    // the stage becomes Running.
    std::string key;
    // Main thread only: cleared by StopComm, checked by every posted closure.
    bool live = true;

    std::mutex mutex;
    std::condition_variable changed;
    // Set under `mutex`: the reader and writer run, and a stop must close
    // the line (before that, the opener closes what it got).
    bool running = false;
    bool abandoned = false; // StopComm came: whoever holds the line closes it
    std::unique_ptr<SerialLine> line;
    std::thread reader, writer;

    // The write queue.
    std::deque<Bytes> queue;
    bool writing = false; // a block has left the queue but is not fully written
    bool stopping = false; // the writer ends; the reader is woken by Wake
    bool writeFailed = false; // the line is gone: later blocks are dropped
    Clock::time_point lastWrite{};

    // Chunks read and not yet handled (or dropped), in order; the loss of
    // the line, when it came, is the last entry.
    struct Delivery {
        Bytes bytes;
        bool lost = false;
    };
    std::deque<Delivery> inbox;
    std::size_t waitingChunks = 0;
    std::size_t waitingBytes = 0;
    bool turnPosted = false; // a Turn is in the main thread's queue
};

// What the engine's background threads share with it, and outlives it when
// an opener is stuck in the system.
struct SerialEngine::Shared : std::enable_shared_from_this<Shared> {
    explicit Shared(std::shared_ptr<SerialSystem> s) : system(std::move(s)) {}

    std::shared_ptr<SerialSystem> system;

    std::mutex mutex;
    std::condition_variable changed;
    // The opener's one pending request; a newer one replaces an abandoned one.
    std::shared_ptr<Opening> request;
    bool quitting = false; // the engine is gone: post nothing more
    bool openerDone = false;
    std::thread opener;

    // Stopped openings being drained and closed, by device key; an open of
    // the same device waits for them.
    struct Closer {
        std::thread thread;
        std::string key;
        bool done = false;
    };
    std::vector<std::unique_ptr<Closer>> closers;

    // Posting under `mutex` lets the destructor be sure that nothing is
    // posted after it returns, when the main thread's queue may be gone.
    void Post(std::function<void()> closure)
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (!quitting)
            system->Post(std::move(closure));
    }

    void AwaitClosed(const std::string& key)
    {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] {
            return std::none_of(closers.begin(), closers.end(),
                                [&](const auto& c) { return !c->done && c->key == key; });
        });
    }

    // Joins the closers that are over (all of them with `all`).
    void Reap(bool all)
    {
        std::vector<std::unique_ptr<Closer>> finished;
        {
            std::unique_lock<std::mutex> hold(mutex);
            if (all)
                changed.wait(hold, [&] {
                    return std::all_of(closers.begin(), closers.end(), [](const auto& c) { return c->done; });
                });
            for (auto it = closers.begin(); it != closers.end();) {
                if ((*it)->done) {
                    finished.push_back(std::move(*it));
                    it = closers.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& c : finished)
            if (c->thread.joinable())
                c->thread.join();
    }

    void OpenerLoop(const std::shared_ptr<Shared>& self);
    void Open(const std::shared_ptr<Opening>& o);
    static void Close(Opening& o);
    void StartClosing(const std::shared_ptr<Opening>& o);
    void ReadLoop(const std::shared_ptr<Opening>& o);
    // Reader: queues a chunk (or the loss) and makes sure a Turn will run.
    void Hand(const std::shared_ptr<Opening>& o, Opening::Delivery delivery);
    // Main thread: hands the next few waiting chunks to the program.
    void Turn(const std::shared_ptr<Opening>& o);
    static void WriteLoop(const std::shared_ptr<Opening>& o);
};

// ---------------------------------------------------------------- opener

void SerialEngine::Shared::OpenerLoop(const std::shared_ptr<Shared>& self)
{
    for (;;) {
        std::shared_ptr<Opening> o;
        {
            std::unique_lock<std::mutex> hold(mutex);
            changed.wait(hold, [&] { return quitting || request; });
            if (quitting) {
                openerDone = true;
                changed.notify_all();
                return;
            }
            o = std::move(request);
            request.reset();
        }
        Open(o);
        (void)self; // keeps what this thread uses alive if the engine is gone
    }
}

void SerialEngine::Shared::Open(const std::shared_ptr<Opening>& o)
{
    {
        std::lock_guard<std::mutex> hold(o->mutex);
        if (o->abandoned)
            return;
    }
    std::string key;
    std::unique_ptr<SerialLine> line;
    std::optional<CommError> failure;
    try {
        line = system->Open(o->commName, [&](const std::string& k) {
            key = k;
            AwaitClosed(k);
        });
        if (!line)
            failure.emplace("Cannot open " + ShownPortName(o->commName) + ": the system gave no port");
    } catch (const CommError& e) {
        failure = e;
    } catch (const std::exception& e) {
        failure.emplace("Cannot open " + ShownPortName(o->commName) + ": " + e.what());
    }

    std::unique_lock<std::mutex> hold(o->mutex);
    if (failure) {
        if (!o->abandoned)
            Post([o, failure = std::move(*failure)] { SerialEngine::Opened(*o, &failure); });
        return;
    }
    o->line = std::move(line);
    o->key = key.empty() ? o->commName : key;
    if (o->abandoned) {
        // Nobody wants it any more: closed here, before the next request,
        // like any stopped opening.
        hold.unlock();
        Close(*o);
        return;
    }
    try {
        o->writer = std::thread(&Shared::WriteLoop, o);
        o->reader = std::thread([this, o] { ReadLoop(o); });
    } catch (const std::system_error& e) {
        o->stopping = true;
        o->line->Wake();
        hold.unlock();
        o->changed.notify_all();
        if (o->writer.joinable())
            o->writer.join();
        o->line->Close(Clock::time_point{});
        o->line.reset();
        CommError error("Cannot open " + ShownPortName(o->commName) + ": cannot set up background work: " + e.what());
        Post([o, error = std::move(error)] { SerialEngine::Opened(*o, &error); });
        return;
    }
    o->running = true;
    // Posted before the reader's first chunk can be: the program hears of
    // the open before it hears from the line.
    Post([o] { SerialEngine::Opened(*o, nullptr); });
}

// ---------------------------------------------------------------- closing

void SerialEngine::Shared::StartClosing(const std::shared_ptr<Opening>& o)
{
    auto closer = std::make_unique<Closer>();
    {
        std::lock_guard<std::mutex> hold(o->mutex);
        closer->key = o->key;
    }
    Closer* c = closer.get();
    auto finished = [this, c] {
        std::lock_guard<std::mutex> hold(mutex);
        c->done = true;
        changed.notify_all();
    };
    // Under the lock, so that the thread cannot mark itself done before it
    // is in the list.
    std::unique_lock<std::mutex> hold(mutex);
    try {
        c->thread = std::thread([o, finished] {
            Close(*o);
            finished();
        });
        closers.push_back(std::move(closer));
        return;
    } catch (const std::system_error&) {
    }
    // No thread to spare: closed here, without the lock the reader may be
    // waiting for to post its last chunk.
    hold.unlock();
    Close(*o);
}

void SerialEngine::Shared::Close(Opening& opening)
{
    Opening* o = &opening;
    {
        // Frames queued just before the stop still reach the line, within
        // bounds: a stuck line never drains.
        std::unique_lock<std::mutex> hold(o->mutex);
        o->changed.wait_for(hold, kDrainLimit, [&] {
            return o->writeFailed || !o->writer.joinable() || (o->queue.empty() && !o->writing);
        });
        o->stopping = true;
        o->queue.clear();
    }
    o->changed.notify_all();
    if (o->line)
        o->line->Wake();
    if (o->writer.joinable())
        o->writer.join();
    if (o->reader.joinable())
        o->reader.join();
    if (o->line) {
        o->line->Close(o->lastWrite);
        o->line.reset();
    }
}

// ---------------------------------------------------------------- reading

void SerialEngine::Shared::Hand(const std::shared_ptr<Opening>& o, Opening::Delivery delivery)
{
    bool post = false;
    {
        std::lock_guard<std::mutex> hold(o->mutex);
        if (!delivery.lost) {
            ++o->waitingChunks;
            o->waitingBytes += delivery.bytes.size();
        }
        o->inbox.push_back(std::move(delivery));
        post = !o->turnPosted;
        o->turnPosted = true;
    }
    if (post)
        Post([self = shared_from_this(), o] { self->Turn(o); });
}

void SerialEngine::Shared::Turn(const std::shared_ptr<Opening>& o)
{
    // However the turn ends, a handler's throw included, what is still
    // waiting gets a turn of its own, after the events that came meanwhile.
    struct Next {
        Shared& shared;
        const std::shared_ptr<Opening>& o;
        ~Next()
        {
            bool again = false;
            {
                std::lock_guard<std::mutex> hold(o->mutex);
                again = !o->inbox.empty();
                o->turnPosted = again;
            }
            if (again)
                shared.Post([self = shared.shared_from_this(), o = o] { self->Turn(o); });
        }
    } next{*this, o};
    for (std::size_t handled = 0; handled < kChunksPerTurn; ++handled) {
        Opening::Delivery d;
        {
            std::lock_guard<std::mutex> hold(o->mutex);
            if (o->inbox.empty())
                return;
            if (!o->live) {
                // A stopped opening's chunks are dropped, all at once.
                o->inbox.clear();
                o->waitingChunks = o->waitingBytes = 0;
                o->changed.notify_all();
                return;
            }
            d = std::move(o->inbox.front());
            o->inbox.pop_front();
        }
        if (d.lost)
            SerialEngine::ReportLost(*o);
        else
            SerialEngine::Deliver(*o, d.bytes.data(), d.bytes.size());
    }
}

void SerialEngine::Shared::ReadLoop(const std::shared_ptr<Opening>& o)
{
    SerialLine& line = *o->line;
    Bytes chunk;
    chunk.reserve(kMaxChunk);
    std::uint8_t buffer[kMaxChunk];
    Clock::time_point lastByte{};

    auto complete = [&] {
        if (chunk.empty())
            return;
        // Exactly its size: a thousand waiting chunks of a few bytes each
        // must not each hold a full chunk's buffer.
        Hand(o, Opening::Delivery{Bytes(chunk.begin(), chunk.end())});
        chunk.clear();
    };
    // Waits while the main thread has more waiting than a real line could
    // have sent it; false when the opening is being stopped meanwhile.
    auto room = [&] {
        std::unique_lock<std::mutex> hold(o->mutex);
        o->changed.wait(hold, [&] {
            return o->stopping || (o->waitingChunks < kMaxWaitingChunks && o->waitingBytes < kMaxWaitingBytes);
        });
        return !o->stopping;
    };
    auto lost = [&] {
        // Bytes that arrived before the loss still reach the program first.
        complete();
        Hand(o, Opening::Delivery{{}, true});
    };

    for (;;) {
        // Only between chunks: a chunk being gathered is completed first, so
        // a pause never merges what the line kept apart.
        if (chunk.empty() && !room())
            return;
        std::optional<Clock::duration> within;
        std::size_t want = kMaxChunk - chunk.size();
        if (!chunk.empty()) {
            const auto left = lastByte + kSilence - Clock::now();
            if (left <= Clock::duration::zero()) {
                complete();
                continue;
            }
            within = left;
        }
        const SerialLine::ReadResult r = line.Read({buffer, want}, within);
        switch (r.kind) {
        case SerialLine::ReadResult::Kind::Bytes: {
            const std::size_t n = std::min(r.count, want);
            chunk.insert(chunk.end(), buffer, buffer + n);
            if (n > 0)
                lastByte = Clock::now();
            if (chunk.size() >= kMaxChunk)
                complete();
            break;
        }
        case SerialLine::ReadResult::Kind::Silence:
            if (!chunk.empty() && Clock::now() >= lastByte + kSilence)
                complete();
            break;
        case SerialLine::ReadResult::Kind::Woken: return; // a stop: what was gathered goes with the opening
        case SerialLine::ReadResult::Kind::Lost: lost(); return;
        }
    }
}

// ---------------------------------------------------------------- writing

void SerialEngine::Shared::WriteLoop(const std::shared_ptr<Opening>& o)
{
    for (;;) {
        Bytes block;
        {
            std::unique_lock<std::mutex> hold(o->mutex);
            o->changed.wait(hold, [&] { return o->stopping || !o->queue.empty(); });
            if (o->stopping)
                return;
            block = std::move(o->queue.front());
            o->queue.pop_front();
            o->writing = true;
        }
        const SerialLine::WriteResult r = o->line->Write(block);
        {
            std::lock_guard<std::mutex> hold(o->mutex);
            o->lastWrite = Clock::now();
            o->writing = false;
            if (r == SerialLine::WriteResult::Failed) {
                o->writeFailed = true;
                o->queue.clear();
            }
        }
        o->changed.notify_all();
        if (r == SerialLine::WriteResult::Woken)
            return;
    }
}

// ---------------------------------------------------------------- closing a line

void LetOutputLeave(const OutputWait& wait, Clock::time_point lastWrite)
{
    constexpr std::chrono::milliseconds kTransmitterBuffer{10};
    const auto deadline = wait.now() + kLeaveLimit;
    auto emptySince = lastWrite;
    for (;;) {
        const int pending = wait.pending();
        if (pending <= 0)
            break;
        if (wait.now() >= deadline)
            return;
        wait.sleep(std::chrono::milliseconds(1));
        emptySince = wait.now();
    }
    const auto settled = std::min(emptySince + kTransmitterBuffer, deadline);
    const auto now = wait.now();
    if (settled > now)
        wait.sleep(settled - now);
}

// ---------------------------------------------------------------- main thread

SerialEngine::SerialEngine(std::shared_ptr<SerialSystem> system) : shared_(std::make_shared<Shared>(std::move(system)))
{
    shared_->opener = std::thread([s = shared_] { s->OpenerLoop(s); });
}

SerialEngine::~SerialEngine()
{
    try {
        StopComm();
        FinishClosing();
    } catch (...) {
        // A destructor must not throw; only a failed join could.
    }
    {
        std::unique_lock<std::mutex> hold(shared_->mutex);
        shared_->quitting = true;
        shared_->changed.notify_all();
        // An opener stuck in the system (a folder that stopped answering)
        // is left behind: it holds what it uses, posts nothing any more and
        // closes whatever it still opens.
        shared_->changed.wait_for(hold, std::chrono::milliseconds(250), [&] { return shared_->openerDone; });
    }
    if (shared_->openerDone)
        shared_->opener.join();
    else
        shared_->opener.detach();
}

void SerialEngine::SetCommName(const std::string& name) { commName_ = name; }

std::string SerialEngine::CommName() const { return commName_; }

bool SerialEngine::IsOpen() const { return opening_ && open_; }

void SerialEngine::StartComm()
{
    if (opening_)
        throw CommError("Cannot open " + ShownPortName(commName_) + ": port " + ShownPortName(opening_->commName) +
                        (open_ ? " is already open" : " is being opened"));
    auto o = std::make_shared<Opening>();
    o->owner = this;
    o->commName = commName_;
    {
        std::lock_guard<std::mutex> hold(shared_->mutex);
        // An abandoned request that never started is simply dropped.
        shared_->request = o;
    }
    shared_->changed.notify_all();
    opening_ = std::move(o);
    open_ = false;
}

void SerialEngine::StopComm()
{
    shared_->Reap(false);
    if (!opening_)
        return;
    std::shared_ptr<Opening> o = std::move(opening_);
    opening_.reset();
    open_ = false;
    // From here on nothing of this opening reaches the handlers, whatever
    // is still waiting in the main thread's queue.
    o->live = false;
    bool running = false;
    {
        std::lock_guard<std::mutex> hold(o->mutex);
        o->abandoned = true;
        running = o->running;
    }
    if (running)
        shared_->StartClosing(o);
    // Otherwise the opener drops a request it has not begun, closes what an
    // open under way gets, and a failed open has nothing to close.
}

void SerialEngine::FinishClosing() { shared_->Reap(true); }

bool SerialEngine::WriteCommData(const std::uint8_t* data, std::uint16_t count)
{
    if (!IsOpen() || count == 0 || data == nullptr)
        return false;
    Opening& o = *opening_;
    {
        std::lock_guard<std::mutex> hold(o.mutex);
        if (o.writeFailed || !o.running)
            return false;
        o.queue.emplace_back(data, data + count);
    }
    o.changed.notify_all();
    return true;
}

void SerialEngine::Opened(Opening& o, const CommError* failure)
{
    if (!o.live)
        return;
    SerialEngine* engine = o.owner;
    if (failure) {
        // The port is free again for the next StartComm.
        engine->opening_.reset();
        engine->open_ = false;
    } else {
        engine->open_ = true;
    }
    if (engine->onOpened_)
        engine->onOpened_(failure);
}

void SerialEngine::Deliver(Opening& o, const std::uint8_t* data, std::size_t length)
{
    // The reader gets its room back once the handler is done with the chunk
    // (or the chunk is dropped), whatever the handler does, a throw included.
    struct Handled {
        Opening& o;
        std::size_t length;
        ~Handled()
        {
            {
                std::lock_guard<std::mutex> hold(o.mutex);
                // A stop during the handler may have dropped the count.
                o.waitingChunks -= std::min<std::size_t>(o.waitingChunks, 1);
                o.waitingBytes -= std::min(o.waitingBytes, length);
            }
            o.changed.notify_all();
        }
    } handled{o, length};
    if (!o.live)
        return;
    SerialEngine* engine = o.owner;
    if (engine->onReceive_)
        engine->onReceive_(data, static_cast<std::uint16_t>(length));
}

void SerialEngine::ReportLost(Opening& o)
{
    if (!o.live)
        return;
    SerialEngine* engine = o.owner;
    if (engine->onLost_)
        engine->onLost_();
}

} // namespace platform::serial
