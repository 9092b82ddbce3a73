// The equipment-event sender's worker thread (see the header).
#include "engine/server/Ceventthread.h"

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
    : threadName_(std::move(name)), pause_(pause ? std::move(pause) : PauseFunction([](std::uint32_t ms) { Sleep(ms); }))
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
    {
        std::scoped_lock lock(queueLock_);
        queue_.push_back(QueuedRecord{std::move(record), std::move(server)});
    }
    wakeEvent_.Set();
}

void EventThread::Stop()
{
    Terminate();
    wakeEvent_.Set();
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
    while (!Terminated()) {
        const WaitResult woken = wakeEvent_.WaitFor(kQueuePollMs);
        if (woken == WaitResult::Signaled && Terminated())
            break;

        std::deque<QueuedRecord> batch;
        {
            std::scoped_lock lock(queueLock_);
            batch.swap(queue_);
        }
        for (const QueuedRecord& record : batch) {
            pause_(kPostPauseMs);
            try {
                Post(record);  // a failed post is dropped, never retried
            } catch (const std::exception& error) {
                LogError(std::string("Equipment event dropped: ") + error.what());
            }
        }
        // Records queued during the batch are taken at the next pass.
        wakeEvent_.Reset();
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
    return result.Ok && !result.Body.empty();
}

void EventThread::LogOutgoing(const std::string& record) const
{
    if (!DebugOutputEnabled())
        return;
    const std::string time = FormatDateTime(UserLocaleFormatSettings().LongTimeFormat, Now());
    DebugLine(DebugMemo::ServerData,
              Utf8ToWide(threadName_ + " thread:" + time + " OUT: " + kEventPath + " JSON:" + record));
}
