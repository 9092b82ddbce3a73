// The worker thread of the equipment-event sender: it takes the whole queue
// every 500 ms (or at once when woken) and posts the records one by one, each
// after a 500 ms pause, to "mach-api/equipment_events/". Every record carries
// the server its producer named when it queued it, and goes to that server.
// Fire and forget: answers are not used, a failed post is dropped.
//
// The queue holds at most MaxQueuedEvents records: when the server is slow or
// away, the oldest go first (one log line per run of drops).
//
// At the program's end the owner calls Finish: the batch in hand and every
// record queued go out without the pauses, and the thread ends when none is
// left; should the owner's limit pass first, Abort ends a running post at
// once and drops the rest. NotSentCount then says how many records of the
// stop did not reach the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/Http.h"
#include "platform/sync/Sync.h"
#include "platform/thread/Thread.h"

// The server and account a record goes to.
struct EventServer {
    std::string Address;  // host or host:port, UTF-8
    std::wstring User;
    std::wstring Password;

    bool operator==(const EventServer&) const = default;
};

// Records the queue keeps; beyond that the oldest are dropped.
inline constexpr std::size_t MaxQueuedEvents = 1000;

class EventThread : public TThread {
public:
    // The pause before each post; tests may replace it to watch the pacing.
    using PauseFunction = std::function<void(std::uint32_t milliseconds)>;

    // Made suspended: the owner calls Start.
    EventThread(std::string name, std::string caCertificateFile, PauseFunction pause = {});
    ~EventThread() override;

    // Queues a record (UTF-8 JSON text) for the given server and wakes the
    // thread. Any thread; never waits for a post.
    void Enqueue(std::string record, EventServer server);
    // Asks the thread to end; a batch being posted is finished first (without
    // the pauses), records still queued are lost.
    void Stop();
    // At a stop that delivers: the batch in hand and every record queued (also
    // later ones) go out at once, without the pauses; the thread ends when
    // the queue is empty. Any thread.
    void Finish();
    // Ends a running post at once (it counts as not sent) and drops every
    // record left; the thread ends. Any thread.
    void Abort();
    // Records of a stop that did not reach the server: failed, aborted, never
    // tried, or left in the queue. Exact once the thread has ended.
    std::size_t NotSentCount() const;
    // After the thread has ended: drops the connection and the queue.
    void Close();

    void SetTimeouts(const HttpTimeouts& timeouts);
    // Records waiting for the next pass.
    std::size_t QueuedCount() const;

protected:
    void Execute() override;

private:
    struct QueuedRecord {
        std::string Record;
        EventServer Server;
    };

    // Posts one record to its server; true when the server took it (2xx).
    bool Post(const QueuedRecord& record);
    // Posts a batch in order; at a stop without the pauses, and after an
    // abort not at all (the rest is counted as not sent).
    void PostBatch(const std::deque<QueuedRecord>& batch);
    void LogOutgoing(const std::string& record) const;

    const std::string threadName_;
    PauseFunction pause_;
    ManualResetEvent wakeEvent_{false};
    // Set by Stop, Finish and Abort: cuts the pacing pause short.
    ManualResetEvent stopEvent_{false};
    std::atomic<bool> finishing_{false};
    std::atomic<bool> aborted_{false};
    std::atomic<std::size_t> notSent_{0};

    // Guards the queue only; never held while posting.
    mutable std::mutex queueLock_;
    std::deque<QueuedRecord> queue_;
    // Records dropped since the queue was last below its cap.
    std::size_t droppedInRun_ = 0;

    // Used by the worker alone (and by Close after it has ended).
    HttpConnection connection_;
    std::optional<EventServer> connectedTo_;
};
