// The engine's debug lines on their way to the window. The engine writes
// them from any thread (port threads, link threads, the main thread); they
// are queued here, each target's in the order produced, and handed to the
// window on the main thread through a hidden message window, at most
// kDebugLinesPerTurn per turn of the main loop, so that a flood of lines
// (a line faster than any machine) never keeps the window from its clicks
// and paints.
//
// Bounds: a target never has more lines queued than it shows (a memo's
// kMemoLineLimit newest, an edit's one newest text), so what the memos would
// drop is dropped here already and held nowhere; each line keeps at most
// kMaxDebugLineLength characters and the note of the cut.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/messages/Messages.h"

// Where a line goes in the window.
enum class DebugTarget {
    Memo1,  // serial line and ports
    Memo2,  // server traffic
    Memo3,  // port lines, device and power lines
    Memo4,  // machines seen logging in
    Memo6,  // server activity names, connection failures (Settings page)
    Edit1,  // "No. of persons waiting:" (the text replaces what is shown)
    Edit2,  // "No. of calls waiting:" (the text replaces what is shown)
};

// Lines a memo's queue keeps (the memo keeps as many).
inline constexpr std::size_t kMaxQueuedDebugLines = 5000;
// Lines handed to the window in one turn of the main loop.
inline constexpr std::size_t kDebugLinesPerTurn = 200;
// Characters a line keeps (a server's whole answer may come as one line); a
// longer one keeps its start and says how much was cut.
inline constexpr std::size_t kMaxDebugLineLength = 1000;

class DebugLineQueue : public std::enable_shared_from_this<DebugLineQueue> {
public:
    using Deliver = std::function<void(DebugTarget target, const std::wstring& text)>;

    // Main thread. `deliver` gets each line on the main thread, in order.
    static std::shared_ptr<DebugLineQueue> Create(Deliver deliver);
    // Main thread: no more deliveries; lines pushed later are dropped.
    ~DebugLineQueue();
    void Close();

    // Any thread.
    void Push(DebugTarget target, std::wstring_view text);
    // Main thread: delivers everything queued now (before the lines are
    // read, e.g. to save them).
    void Drain();
    // Main thread: delivers at most `limit` lines; true when lines are left.
    bool DeliverSome(std::size_t limit);

    std::size_t Dropped() const;

    // Installs the engine's two debug sinks so that they push here; the old
    // sinks come back with UninstallEngineSinks.
    void InstallEngineSinks();
    void UninstallEngineSinks();

private:
    explicit DebugLineQueue(Deliver deliver);

    static constexpr std::size_t kTargets = static_cast<std::size_t>(DebugTarget::Edit2) + 1;
    // Each target's lines, and which target each line went to, in order.
    struct Queued {
        std::deque<std::wstring> Lines[kTargets];
        std::deque<DebugTarget> Order;
    };
    void Wake();

    Deliver deliver_;
    WindowHandle wake_ = NullWindow;
    mutable std::mutex mutex_;
    Queued queued_;
    std::size_t dropped_ = 0;
    bool wakePosted_ = false;
    bool closed_ = false;
    bool sinksInstalled_ = false;
};
