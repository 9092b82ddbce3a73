// The equipment-event sender's worker thread (see the header).
#include "engine/server/Ceventthread.h"
#include "engine/server/ServerAnswers.h"

#include <exception>
#include <utility>

#include "engine/readers/DebugOutput.h"
#include "platform/datetime/DateTime.h"
#include "platform/log/Log.h"
#include "platform/text/Text.h"

namespace {

// The path every record is posted to.
constexpr const char* kEventPath = "mach-api/equipment_events/";
// How long the thread waits for a wake-up before it looks at the queue.
constexpr std::uint32_t kQueuePollMs = 500;
// The pause before each post, which spaces the events out.
constexpr std::uint32_t kPostPauseMs = 500;

}  // namespace

EventThread::EventThread(std::string name, std::string caCertificateFile, PauseFunction pause)
    : threadName_(std::move(name)),
      pause_(pause ? std::move(pause) : PauseFunction([this](std::uint32_t ms) { stopEvent_.WaitFor(ms); }))
{
    SetName(threadName_);
    SetPriority(tpLowest);
    SetReturnValue(0);
    connection_.SetCaCertificateFile(caCertificateFile);
}

EventThread::~EventThread()
{
    Stop();
    WaitFor();
}

void EventThread::Enqueue(std::string record, EventServer server)
{
    LogOutgoing(record);
    bool dropRunStarts = false;
    {
        std::scoped_lock lock(queueLock_);
        if (queue_.size() >= MaxQueuedEvents) {
            queue_.pop_front();
            dropRunStarts = droppedInRun_++ == 0;
        } else {
            droppedInRun_ = 0;
        }
        queue_.push_back(QueuedRecord{std::move(record), std::move(server)});
    }
    // Logged outside the lock, once per run: a flood must not flood the log.
    if (dropRunStarts) {
        LogWarning("Equipment events: " + std::to_string(MaxQueuedEvents) +
                   " records wait for the server; the oldest are dropped until it catches up");
    }
    wakeEvent_.Set();
}

void EventThread::Stop()
{
    Terminate();
    stopEvent_.Set();
    wakeEvent_.Set();
}

void EventThread::Finish()
{
    finishing_.store(true);
    Stop();
}

void EventThread::Abort()
{
    aborted_.store(true);
    connection_.Abort();
    Stop();
}

std::size_t EventThread::NotSentCount() const
{
    std::scoped_lock lock(queueLock_);
    return notSent_.load() + queue_.size();
}

void EventThread::Close()
{
    connection_.Close();
    connectedTo_.reset();
    std::scoped_lock lock(queueLock_);
    queue_.clear();
}

void EventThread::SetTimeouts(const HttpTimeouts& timeouts)
{
    connection_.SetTimeouts(timeouts);
}

std::size_t EventThread::QueuedCount() const
{
    std::scoped_lock lock(queueLock_);
    return queue_.size();
}

void EventThread::Execute()
{
    for (;;) {
        if (!finishing_.load()) {
            const WaitResult woken = wakeEvent_.WaitFor(kQueuePollMs);
            if (woken == WaitResult::Signaled && Terminated() && !finishing_.load())
                break;
        }
        std::deque<QueuedRecord> batch;
        {
            std::scoped_lock lock(queueLock_);
            batch.swap(queue_);
        }
        if (aborted_.load() || (finishing_.load() && batch.empty())) {
            notSent_ += batch.size();
            break;
        }
        PostBatch(batch);
        // Records queued during the batch are taken at the next pass.
        wakeEvent_.Reset();
        if (Terminated() && !finishing_.load())
            break;
    }
}

void EventThread::PostBatch(const std::deque<QueuedRecord>& batch)
{
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!Terminated())
            pause_(kPostPauseMs);
        if (aborted_.load()) {
            notSent_ += batch.size() - i;
            return;
        }
        bool sent = false;
        try {
            sent = Post(batch[i]);  // a failed post is dropped, never retried
        } catch (const std::exception& error) {
            LogError(std::string("Equipment event dropped: ") + error.what());
        }
        // At a stop every record that did not get through is counted.
        if (!sent && Terminated())
            ++notSent_;
    }
}

bool EventThread::Post(const QueuedRecord& record)
{
    if (!connectedTo_ || *connectedTo_ != record.Server || !connection_.IsOpen()) {
        connectedTo_.reset();
        if (!connection_.Open(record.Server.Address, WideToUtf8(record.Server.User),
                              WideToUtf8(record.Server.Password))) {
            LogWarning("Equipment event dropped: no usable server address");
            return false;
        }
        connectedTo_ = record.Server;
    }
    const HttpResult result = connection_.Exchange("POST", kEventPath, record.Record);
    // The answer is read to its end and not used; a failure is logged by the
    // connection layer.
    const bool taken = result.Ok && result.StatusCode >= 200 && result.StatusCode < 300;
    if (taken)
        server_answers::Answered(record.Server.Address);  // held results go now
    return taken;
}

void EventThread::LogOutgoing(const std::string& record) const
{
    if (!DebugOutputEnabled())
        return;
    const std::string time = FormatDateTime(UserLocaleFormatSettings().LongTimeFormat, Now());
    DebugLine(DebugMemo::ServerData,
              Utf8ToWide(threadName_ + " thread:" + time + " OUT: " + kEventPath + " JSON:" + record));
}
