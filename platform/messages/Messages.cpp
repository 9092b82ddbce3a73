// Hidden message windows on QtCore: one QObject per window, messages as
// posted events. A registry maps handles (never reused) to live windows, so a
// post to a released window finds nothing and a message already queued for it
// is dropped on arrival.
#include "platform/messages/Messages.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/log/Log.h"

namespace {

// How often a waiting loop looks at its condition.
constexpr int CONDITION_POLL_MS = 2;

QEvent::Type MessageEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// Sent to a window released on a thread other than its own, so that its
// deletion is arranged on its own thread.
QEvent::Type ReleaseEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class HiddenWindow;

struct Registry {
    std::mutex lock;
    std::unordered_map<WindowHandle, HiddenWindow*> windows;
    WindowHandle next = 1;
};

// Never destroyed: windows may be released during static destruction.
Registry& Windows() {
    static auto* registry = new Registry;
    return *registry;
}

class MessageEvent final : public QEvent {
public:
    explicit MessageEvent(const WindowMessage& message) : QEvent(MessageEventType()), Message(message) {}
    WindowMessage Message;
};

// Every hand-over to Qt's event lists that concerns a window - a post, a
// deletion that takes the window's queued messages out - happens under the
// registry lock. Qt's own lock orders them already, but ThreadSanitizer
// cannot see it; one lock for all of them keeps its view of them in one
// order. Nothing a window's deletion runs posts.
void DeleteUnderRegistryLock(HiddenWindow* window);

class HiddenWindow final : public QObject {
public:
    HiddenWindow(WindowHandle handle, WindowProcedure procedure)
        : handle_(handle), procedure_(std::move(procedure)) {}

    void MarkReleased() { released_.store(true); }
    // True while this window's procedure runs (its own thread only).
    bool Dispatching() const { return dispatchDepth_ > 0; }

protected:
    bool event(QEvent* e) override {
        // Posted under the registry lock: taking it before the event is read
        // shows the sanitizer that its contents were handed over.
        { std::scoped_lock sync(Windows().lock); }
        const QEvent::Type type = e->type();
        if (type != MessageEventType() && type != ReleaseEventType()) {
            return QObject::event(e);
        }
        if (type == ReleaseEventType()) {
            if (!Dispatching()) {
                DeleteUnderRegistryLock(this);
            }
            // Else the procedure's outermost run deletes the window on return.
            return true;
        }
        if (released_.load()) {
            return true;  // released after the post: dropped
        }
        const auto& message = static_cast<MessageEvent*>(e)->Message;
        ++dispatchDepth_;
        try {
            procedure_(message);
        } catch (const std::exception& ex) {
            LogError("window " + std::to_string(handle_) + ": message " + std::to_string(message.Msg) +
                     " handler failed: " + ex.what());
        } catch (...) {
            LogError("window " + std::to_string(handle_) + ": message " + std::to_string(message.Msg) +
                     " handler failed");
        }
        --dispatchDepth_;
        if (!Dispatching() && released_.load()) {
            // Released while its procedure ran: nothing of the window is in
            // use any more. Deleted here, as Qt deletes an object on its own
            // deferred-delete event, not through another post.
            DeleteUnderRegistryLock(this);
        }
        return true;
    }

private:
    const WindowHandle handle_;
    const WindowProcedure procedure_;
    std::atomic<bool> released_{false};
    int dispatchDepth_ = 0;
};

void DeleteUnderRegistryLock(HiddenWindow* window) {
    std::scoped_lock lock(Windows().lock);
    delete window;
}

}  // namespace

WindowHandle AllocateHWnd(WindowProcedure procedure) {
    auto& registry = Windows();
    WindowHandle handle = NullWindow;
    {
        std::scoped_lock lock(registry.lock);
        handle = registry.next++;
    }
    auto* window = new HiddenWindow(handle, std::move(procedure));
    // Outside the lock: moving sends the window an event at once. Nothing is
    // queued for it yet, so the move hands nothing over.
    if (auto* app = QCoreApplication::instance(); app != nullptr && app->thread() != QThread::currentThread()) {
        window->moveToThread(app->thread());
    }
    std::scoped_lock lock(registry.lock);
    registry.windows.emplace(handle, window);
    return handle;
}

void DeallocateHWnd(WindowHandle window) {
    if (window == NullWindow) {
        return;
    }
    HiddenWindow* object = nullptr;
    {
        auto& registry = Windows();
        std::scoped_lock lock(registry.lock);
        const auto found = registry.windows.find(window);
        if (found == registry.windows.end()) {
            return;
        }
        object = found->second;
        registry.windows.erase(found);
        object->MarkReleased();
        if (object->thread() != QThread::currentThread()) {
            // Deleted on its own thread; messages queued before this are dropped.
            QCoreApplication::postEvent(object, new QEvent(ReleaseEventType()));
            return;
        }
    }
    // No post can reach the object any more (posts look it up under the lock).
    if (object->Dispatching()) {
        return;  // released from inside its own procedure: deleted when it returns
    }
    DeleteUnderRegistryLock(object);  // also discards its queued messages
}

bool PostMessage(WindowHandle window, unsigned msg, WPARAM wParam, LPARAM lParam) {
    auto& registry = Windows();
    std::scoped_lock lock(registry.lock);
    const auto found = registry.windows.find(window);
    if (found == registry.windows.end()) {
        return false;
    }
    QCoreApplication::postEvent(found->second, new MessageEvent(WindowMessage{msg, wParam, lParam}));
    return true;
}

void QuitMainLoop() {
    // Posted under the registry lock like every window message, so that the
    // hand-over to Qt's queue is ordered the same way for all posts.
    auto& registry = Windows();
    std::scoped_lock lock(registry.lock);
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }
}

bool IsWindow(WindowHandle window) {
    auto& registry = Windows();
    std::scoped_lock lock(registry.lock);
    return registry.windows.count(window) != 0;
}

bool ProcessMessagesUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return ProcessMessagesUntil(condition, std::chrono::steady_clock::now() + timeout);
}

bool ProcessMessagesUntil(const std::function<bool()>& condition, std::chrono::steady_clock::time_point deadline) {
    if (condition()) {
        return true;
    }
    if (QCoreApplication::instance() == nullptr) {
        LogError("ProcessMessagesUntil: no QCoreApplication");
        return false;
    }
    bool met = false;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(CONDITION_POLL_MS);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        met = condition();
        if (met || std::chrono::steady_clock::now() >= deadline) {
            loop.quit();
        }
    });
    poll.start();
    loop.exec();
    poll.stop();
    // Objects whose deletion was deferred inside this loop are deleted here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return met || condition();
}

void ProcessMessagesFor(std::chrono::milliseconds duration) {
    ProcessMessagesUntil([] { return false; }, duration);
}

struct RepeatingTick::Impl {
    QTimer timer;
};

RepeatingTick::RepeatingTick(std::chrono::milliseconds period, std::function<void()> tick)
    : impl_(std::make_unique<Impl>()) {
    if (QCoreApplication::instance() == nullptr) {
        return;
    }
    impl_->timer.setInterval(static_cast<int>(period.count()));
    QObject::connect(&impl_->timer, &QTimer::timeout, [tick = std::move(tick)] {
        try {
            tick();
        } catch (const std::exception& error) {
            LogError(std::string("Repeating tick failed: ") + error.what());
        }
    });
    impl_->timer.start();
}

RepeatingTick::~RepeatingTick() = default;

void RepeatingTick::Pause() { impl_->timer.stop(); }

void RepeatingTick::Resume() {
    if (QCoreApplication::instance() != nullptr && !impl_->timer.isActive()) {
        impl_->timer.start();
    }
}
