// The engine's debug lines on their way to the window. The engine writes
// them from any thread (port threads, link threads, the main thread); they
// are queued here in the order produced and handed to the window on the main
// thread, one batch per wake-up, through a hidden message window.
//
// Bounds: a queue the main thread cannot drain (a window stalled for a
// while) keeps at most kMaxQueuedDebugLines, dropping the oldest, each of at
// most kMaxDebugLineLength characters and the note of the cut.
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

inline constexpr std::size_t kMaxQueuedDebugLines = 20000;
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
    // Main thread: delivers what is queued now (also called before the lines
    // are read, e.g. to save them).
    void Drain();

    std::size_t Dropped() const;

    // Installs the engine's two debug sinks so that they push here; the old
    // sinks come back with UninstallEngineSinks.
    void InstallEngineSinks();
    void UninstallEngineSinks();

private:
    explicit DebugLineQueue(Deliver deliver);

    struct Line {
        DebugTarget Target;
        std::wstring Text;
    };

    Deliver deliver_;
    WindowHandle wake_ = NullWindow;
    mutable std::mutex mutex_;
    std::deque<Line> lines_;
    std::size_t dropped_ = 0;
    bool wakePosted_ = false;
    bool closed_ = false;
    bool sinksInstalled_ = false;
};
