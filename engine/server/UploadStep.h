// One result on its way to the server, as a server link holds it and as it
// is kept on disk until the server took it: the activity PUT, then the visit
// PUT when the visit is to be closed, with what is needed to send it after
// a restart (the server, the machine and port it came through, when it was
// acknowledged and its place in the order of all results).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

// The server a link's connection points at.
enum class LinkServer { Primary, Secondary, None };

struct UploadStep {
    std::string What;  // for log lines: card, machine, visit activity and visit
    LinkServer Server = LinkServer::Primary;
    std::string ActivityPath;
    std::string ActivityBody;
    bool VisitFollows = false;
    std::string VisitPath;
    std::string VisitBody;
    bool ActivityTaken = false;  // only the visit PUT is left
    std::string Machine;         // the link's id (the machine key)
    std::string Port;
    // Where the port's adapter gives it (platform/devices' UsbPort: its USB
    // interface, a sysfs path, and its place there), when known: an adapter
    // back under other names keeps its ports. Records written before the
    // place was kept name the interface alone (SamePort reads both).
    std::string PortDevice;
    std::int64_t AcknowledgedAtMs = 0;  // wall clock, ms since 1970
    std::uint64_t Order = 0;            // later results have higher stamps
    // Failed attempts of the step left (the activity, then the visit update),
    // in every run: kept in the record, so that the tries a result is given
    // count only while a program runs, and across its starts.
    int Attempts = 0;
    std::string RecordName;             // its file on disk; empty when kept in memory only
    // A result whose member the server is still to name (no link listed
    // them): the frame as acknowledged and the protocol it was read under;
    // the activity and visit fields are empty until then.
    std::string ResultFrame;
    int FrameProtocol = 0;
    bool AwaitsMember() const { return !ResultFrame.empty(); }
    // The identity the machine's frame was acknowledged under
    // (AcknowledgedResults::Identity), kept in the upload's record too: once
    // the upload is written over the frame's record, a copy the machine
    // sends after a crash is still known by it.
    std::string Identity;
    // The spool's write this step's record waits for (ResultSpool::Keep,
    // Update); 0 when none. Not kept: a request of the step leaves only once
    // its record says what it does.
    std::uint64_t AwaitedWrite = 0;
};

namespace upload_order {
// The last order stamp given or taken over in this process.
inline std::atomic<std::uint64_t>& Last() {
    static std::atomic<std::uint64_t> last{0};
    return last;
}
}  // namespace upload_order

// An order stamp for a result acknowledged now: the wall clock in
// microseconds, and always above the stamps given or taken over before in
// this process, so that stamps also order the results of programs that ran
// one after another or side by side.
inline std::uint64_t NextUploadOrder() {
    std::atomic<std::uint64_t>& last = upload_order::Last();
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    std::uint64_t previous = last.load();
    std::uint64_t next = 0;
    do {
        next = std::max(now, previous + 1);
    } while (!last.compare_exchange_weak(previous, next));
    return next;
}

// A result taken over with this stamp: the next ones given are above it.
inline void RaiseUploadOrder(std::uint64_t order) {
    std::atomic<std::uint64_t>& last = upload_order::Last();
    std::uint64_t previous = last.load();
    while (previous < order && !last.compare_exchange_weak(previous, order)) {
    }
}

inline std::int64_t WallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
