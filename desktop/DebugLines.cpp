// The queue between the engine's debug sinks and the window (see the header).
#include "desktop/DebugLines.h"

#include <utility>
#include <vector>

#include "engine/machine_link/LineDebugOutput.h"
#include "engine/readers/DebugOutput.h"
#include "platform/log/Log.h"

namespace {

// The hidden window's one message: lines are waiting.
constexpr unsigned WM_DEBUG_LINES = WM_APP + 900;

DebugTarget TargetOf(DebugMemo memo) {
    return memo == DebugMemo::ServerData ? DebugTarget::Memo2 : DebugTarget::Memo6;
}

DebugTarget TargetOf(LineDebugTarget target) {
    switch (target) {
    case LineDebugTarget::SerialMemo:
        return DebugTarget::Memo1;
    case LineDebugTarget::PortListMemo:
        return DebugTarget::Memo3;
    case LineDebugTarget::MachinesMemo:
        return DebugTarget::Memo4;
    case LineDebugTarget::CallsWaiting:
        return DebugTarget::Edit2;
    case LineDebugTarget::PersonsWaiting:
        return DebugTarget::Edit1;
    }
    return DebugTarget::Memo1;
}

}  // namespace

std::shared_ptr<DebugLineQueue> DebugLineQueue::Create(Deliver deliver) {
    std::shared_ptr<DebugLineQueue> queue(new DebugLineQueue(std::move(deliver)));
    std::weak_ptr<DebugLineQueue> weak = queue;
    queue->wake_ = AllocateHWnd([weak](const WindowMessage& message) {
        if (message.Msg != WM_DEBUG_LINES) {
            return;
        }
        // One batch per turn: clicks and paints come between batches.
        if (auto alive = weak.lock()) {
            if (alive->DeliverSome(kDebugLinesPerTurn)) {
                alive->Wake();
            }
        }
    });
    return queue;
}

DebugLineQueue::DebugLineQueue(Deliver deliver) : deliver_(std::move(deliver)) {}

DebugLineQueue::~DebugLineQueue() { Close(); }

void DebugLineQueue::Close() {
    UninstallEngineSinks();
    DeallocateHWnd(wake_);
    std::scoped_lock lock(mutex_);
    closed_ = true;
    queued_ = Queued{};
}

void DebugLineQueue::Push(DebugTarget target, std::wstring_view text) {
    bool wake = false;
    {
        std::scoped_lock lock(mutex_);
        if (closed_) {
            return;
        }
        std::deque<std::wstring>& lines = queued_.Lines[static_cast<std::size_t>(target)];
        const bool edit = target == DebugTarget::Edit1 || target == DebugTarget::Edit2;
        if (!lines.empty() && (edit || lines.size() >= kMaxQueuedDebugLines)) {
            // An edit shows only its newest text; a memo its newest lines.
            lines.pop_front();
            if (!edit) {
                ++dropped_;
            }
        } else {
            queued_.Order.push_back(target);
        }
        std::wstring line(text.substr(0, kMaxDebugLineLength));
        if (text.size() > kMaxDebugLineLength) {
            line += L" ... (" + std::to_wstring(text.size() - kMaxDebugLineLength) + L" characters cut)";
        }
        lines.push_back(std::move(line));
        wake = !wakePosted_;
        wakePosted_ = true;
    }
    // Outside the lock: the post only queues, but keep the lock short.
    if (wake) {
        Wake();
    }
}

void DebugLineQueue::Wake() { PostMessage(wake_, WM_DEBUG_LINES, 0, 0); }

bool DebugLineQueue::DeliverSome(std::size_t limit) {
    // Taken in one go, delivered outside the lock: a delivery may push.
    std::vector<std::pair<DebugTarget, std::wstring>> batch;
    bool left = false;
    {
        std::scoped_lock lock(mutex_);
        while (batch.size() < limit && !queued_.Order.empty()) {
            const DebugTarget target = queued_.Order.front();
            queued_.Order.pop_front();
            std::deque<std::wstring>& lines = queued_.Lines[static_cast<std::size_t>(target)];
            batch.emplace_back(target, std::move(lines.front()));
            lines.pop_front();
        }
        left = !queued_.Order.empty();
        // A line pushed from now on wakes the loop again, unless this turn
        // asks for another itself.
        wakePosted_ = left;
        if (queued_.Order.empty()) {
            // Give back what a flood made the queues hold.
            queued_ = Queued{};
        }
    }
    for (const auto& [target, text] : batch) {
        deliver_(target, text);
    }
    return left;
}

void DebugLineQueue::Drain() {
    while (DeliverSome(kDebugLinesPerTurn)) {
    }
}

std::size_t DebugLineQueue::Dropped() const {
    std::scoped_lock lock(mutex_);
    return dropped_;
}

void DebugLineQueue::InstallEngineSinks() {
    // The sinks hold the queue: a sink call already under way when the
    // window goes still has a queue to push into (closed, so it drops).
    std::shared_ptr<DebugLineQueue> self = shared_from_this();
    SetDebugSink([self](DebugMemo memo, std::wstring_view line) { self->Push(TargetOf(memo), line); });
    SetLineDebugSink([self](LineDebugTarget target, std::wstring_view text) { self->Push(TargetOf(target), text); });
    sinksInstalled_ = true;
}

void DebugLineQueue::UninstallEngineSinks() {
    if (!sinksInstalled_) {
        return;
    }
    sinksInstalled_ = false;
    SetDebugSink({});
    SetLineDebugSink({});
}
