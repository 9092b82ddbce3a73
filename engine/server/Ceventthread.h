// The worker thread of the equipment-event sender: it takes the whole queue
// every 500 ms (or at once when woken) and posts the records one by one, each
// after a 500 ms pause, to "mach-api/equipment_events/". Every record carries
// the server its producer named when it queued it, and goes to that server.
// Fire and forget: answers are not used, a failed post is dropped.
#pragma once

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
    // Asks the thread to end; a batch being posted is finished first, records
    // still queued are lost.
    void Stop();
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

    // Posts one record to its server; false when the post failed.
    bool Post(const QueuedRecord& record);
    void LogOutgoing(const std::string& record) const;

    const std::string threadName_;
    PauseFunction pause_;
    ManualResetEvent wakeEvent_{false};

    // Guards the queue only; never held while posting.
    mutable std::mutex queueLock_;
    std::deque<QueuedRecord> queue_;

    // Used by the worker alone (and by Close after it has ended).
    HttpConnection connection_;
    std::optional<EventServer> connectedTo_;
};
