// Hidden message windows: delivery on the main thread in posting order,
// dropping after release, release inside the handler, handles never reused.
#include "platform/messages/Messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/Log.h"

namespace {

using namespace std::chrono_literals;

constexpr auto GENEROUS = 20s;
// Long enough for anything still queued to arrive when nothing should.
constexpr auto SETTLE = 100ms;

// Records what a window received, and on which thread.
struct Received {
    std::vector<WindowMessage> messages;
    bool offMainThread = false;
};

WindowProcedure Recorder(Received& into) {
    const auto mainThread = std::this_thread::get_id();
    return [&into, mainThread](const WindowMessage& m) {
        if (std::this_thread::get_id() != mainThread) {
            into.offMainThread = true;
        }
        into.messages.push_back(m);
    };
}

TEST(MessageWindows, PostsFromManyThreadsArriveOnTheMainThreadEachInOrder) {
    Received got;
    const WindowHandle window = AllocateHWnd(Recorder(got));
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 2000;
    std::vector<std::thread> posters;
    for (int t = 0; t < THREADS; ++t) {
        posters.emplace_back([window, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                PostMessage(window, WM_SERIAL_NOTIFY, t, i);
            }
        });
    }
    for (auto& p : posters) {
        p.join();
    }
    ASSERT_TRUE(ProcessMessagesUntil([&] { return got.messages.size() == THREADS * PER_THREAD; }, GENEROUS));
    EXPECT_FALSE(got.offMainThread);
    std::vector<LPARAM> next(THREADS, 0);
    for (const auto& m : got.messages) {
        ASSERT_EQ(m.Msg, WM_SERIAL_NOTIFY);
        ASSERT_EQ(m.LParam, next[m.WParam]) << "thread " << m.WParam << " out of order";
        ++next[m.WParam];
    }
    DeallocateHWnd(window);
}

TEST(MessageWindows, PostsToSeveralWindowsKeepTheirOverallOrder) {
    std::vector<std::pair<int, LPARAM>> order;
    const WindowHandle a = AllocateHWnd([&](const WindowMessage& m) { order.emplace_back(1, m.LParam); });
    const WindowHandle b = AllocateHWnd([&](const WindowMessage& m) { order.emplace_back(2, m.LParam); });
    std::thread poster([&] {
        for (LPARAM i = 0; i < 100; ++i) {
            PostMessage(i % 3 == 0 ? a : b, WM_COMM_RESULT, 0, i);
        }
    });
    poster.join();
    ASSERT_TRUE(ProcessMessagesUntil([&] { return order.size() == 100; }, GENEROUS));
    for (LPARAM i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], std::make_pair(i % 3 == 0 ? 1 : 2, i));
    }
    DeallocateHWnd(a);
    DeallocateHWnd(b);
}

TEST(MessageWindows, QueuedMessagesOfAReleasedWindowAreDropped) {
    Received got;
    Received other;
    const WindowHandle window = AllocateHWnd(Recorder(got));
    const WindowHandle witness = AllocateHWnd(Recorder(other));
    EXPECT_TRUE(PostMessage(window, WM_COMM_RESULT, 0, 200));
    EXPECT_TRUE(PostMessage(window, WM_COMM_RESULT, -1, 400));
    DeallocateHWnd(window);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(PostMessage(window, WM_COMM_RESULT, 0, 200));
    // The witness, posted after, proves the queue was processed.
    EXPECT_TRUE(PostMessage(witness, WM_APP, 0, 0));
    ASSERT_TRUE(ProcessMessagesUntil([&] { return !other.messages.empty(); }, GENEROUS));
    ProcessMessagesFor(SETTLE);
    EXPECT_TRUE(got.messages.empty());
    DeallocateHWnd(witness);
}

TEST(MessageWindows, AWindowMayReleaseItselfInItsHandler) {
    WindowHandle window = NullWindow;
    int calls = 0;
    window = AllocateHWnd([&](const WindowMessage&) {
        ++calls;
        DeallocateHWnd(window);
        DeallocateHWnd(window);  // a second release does nothing
    });
    Received other;
    const WindowHandle witness = AllocateHWnd(Recorder(other));
    PostMessage(window, WM_SERIAL_NOTIFY, 1, 0);
    PostMessage(window, WM_SERIAL_NOTIFY, 2, 0);
    PostMessage(witness, WM_APP, 0, 0);
    ASSERT_TRUE(ProcessMessagesUntil([&] { return !other.messages.empty(); }, GENEROUS));
    ProcessMessagesFor(SETTLE);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(IsWindow(window));
    DeallocateHWnd(witness);
}

TEST(MessageWindows, ReleaseOfNothingOrTwiceDoesNothing) {
    DeallocateHWnd(NullWindow);
    DeallocateHWnd(0xFFFFFFFFFFull);  // never allocated
    Received got;
    const WindowHandle window = AllocateHWnd(Recorder(got));
    DeallocateHWnd(window);
    DeallocateHWnd(window);
    EXPECT_FALSE(IsWindow(window));
}

TEST(MessageWindows, HandlesAreNeverReused) {
    Received got;
    const WindowHandle first = AllocateHWnd(Recorder(got));
    DeallocateHWnd(first);
    const WindowHandle second = AllocateHWnd(Recorder(got));
    EXPECT_NE(first, NullWindow);
    EXPECT_NE(second, first);
    // A late post to the old handle must not reach the new window.
    EXPECT_FALSE(PostMessage(first, WM_APP, 0, 0));
    EXPECT_TRUE(PostMessage(second, WM_APP, 5, 6));
    ASSERT_TRUE(ProcessMessagesUntil([&] { return !got.messages.empty(); }, GENEROUS));
    ProcessMessagesFor(SETTLE);
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0].WParam, 5);
    DeallocateHWnd(second);
}

TEST(MessageWindows, ReleaseFromAnotherThreadWhilePostsFlow) {
    std::atomic<int> delivered{0};
    const WindowHandle window = AllocateHWnd([&](const WindowMessage&) { ++delivered; });
    std::atomic<bool> released{false};
    std::thread poster([&] {
        while (PostMessage(window, WM_SERIAL_NOTIFY, 3, 0)) {
        }
        released.store(true);
    });
    std::thread releaser([&] {
        std::this_thread::sleep_for(5ms);
        DeallocateHWnd(window);
    });
    ASSERT_TRUE(ProcessMessagesUntil([&] { return released.load(); }, GENEROUS));
    poster.join();
    releaser.join();
    const int before = delivered.load();
    ProcessMessagesFor(SETTLE);
    EXPECT_EQ(delivered.load(), before);  // nothing after the release
}

// A released window is deleted at once, or when its own handler returns: no
// deletion of it is handed to Qt's queue later, so the next message already
// finds it gone (what it owns, such as its handler's captures, is freed).
class ReleasedWindowGoneBeforeTheNextMessage : public testing::TestWithParam<bool> {};

TEST_P(ReleasedWindowGoneBeforeTheNextMessage, WhenReleased) {
    const bool inItsOwnHandler = GetParam();
    auto owned = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = owned;
    WindowHandle window = NullWindow;
    window = AllocateHWnd([owned, &window, inItsOwnHandler](const WindowMessage&) {
        if (inItsOwnHandler) {
            DeallocateHWnd(window);
        }
    });
    owned.reset();
    bool witnessRan = false;
    bool stillOwnedThen = true;
    const WindowHandle witness = AllocateHWnd([&](const WindowMessage&) {
        witnessRan = true;
        stillOwnedThen = !watch.expired();
    });
    if (inItsOwnHandler) {
        PostMessage(window, WM_COMM_RESULT, 0, 0);
        PostMessage(witness, WM_APP, 0, 0);
    } else {
        std::thread releaser([&] {
            DeallocateHWnd(window);
            PostMessage(witness, WM_APP, 0, 0);
        });
        releaser.join();
    }
    ASSERT_TRUE(ProcessMessagesUntil([&] { return witnessRan; }, GENEROUS));
    EXPECT_FALSE(stillOwnedThen);
    EXPECT_FALSE(IsWindow(window));
    DeallocateHWnd(witness);
}

INSTANTIATE_TEST_SUITE_P(MessageWindows, ReleasedWindowGoneBeforeTheNextMessage, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "InItsOwnHandler" : "FromAnotherThread");
                         });

// The way a server link ends: its window is released from inside its own
// handler (or from its worker) while other threads keep posting to other
// windows. Every hand-over to Qt's event lists goes the one locked way, so
// ThreadSanitizer sees no race between them; each released window is gone at
// once or when its handler returns, and the posts still arrive in order.
TEST(MessageWindows, ReleasesInsideHandlersAndFromWorkersWhilePostsFlow) {
    std::atomic<LPARAM> delivered{0};
    bool inOrder = true;
    const WindowHandle sink = AllocateHWnd([&](const WindowMessage& m) {
        inOrder = inOrder && m.LParam == delivered.load();
        ++delivered;
    });
    std::atomic<bool> stop{false};
    std::atomic<LPARAM> posted{0};
    // Posts keep flowing, a few hundred ahead of the main thread at most, so
    // that a slow build still gets through its rounds.
    constexpr LPARAM MOST_AHEAD = 400;
    std::thread poster([&] {
        while (!stop.load()) {
            if (posted.load() - delivered.load() >= MOST_AHEAD) {
                std::this_thread::yield();
                continue;
            }
            for (int burst = 0; burst < 20; ++burst) {
                PostMessage(sink, WM_COMM_RESULT, 0, posted++);
            }
        }
    });

    constexpr int ROUNDS = 200;
    for (int round = 0; round < ROUNDS; ++round) {
        int calls = 0;
        WindowHandle self = NullWindow;
        self = AllocateHWnd([&](const WindowMessage&) {
            ++calls;
            DeallocateHWnd(self);
        });
        PostMessage(self, WM_COMM_RESULT, 0, 0);
        PostMessage(self, WM_COMM_RESULT, 0, 1);  // dropped: released by the first
        // A worker's window, released by the worker while its first message
        // may be in its handler.
        std::atomic<int> workerCalls{0};
        WindowHandle byWorker = NullWindow;
        std::thread worker([&] {
            byWorker = AllocateHWnd([&](const WindowMessage&) { ++workerCalls; });
            PostMessage(byWorker, WM_COMM_RESULT, 0, 0);
            std::this_thread::yield();
            DeallocateHWnd(byWorker);
        });
        worker.join();
        ASSERT_TRUE(ProcessMessagesUntil([&] { return calls == 1 && !IsWindow(self); }, GENEROUS));
        EXPECT_FALSE(IsWindow(byWorker));
        EXPECT_LE(workerCalls.load(), 1);
    }
    ProcessMessagesFor(SETTLE);
    stop.store(true);
    poster.join();
    ASSERT_TRUE(ProcessMessagesUntil([&] { return delivered.load() == posted.load(); }, GENEROUS));
    EXPECT_TRUE(inOrder);
    DeallocateHWnd(sink);
}

TEST(MessageWindows, AWindowMadeOnAnotherThreadStillDeliversOnTheMainThread) {
    Received got;
    WindowProcedure procedure = Recorder(got);  // made here: the main thread
    WindowHandle window = NullWindow;
    std::thread maker([&] {
        window = AllocateHWnd(procedure);
        PostMessage(window, WM_SERVICE_DEVICE, 1, 0);
    });
    maker.join();
    ASSERT_TRUE(ProcessMessagesUntil([&] { return !got.messages.empty(); }, GENEROUS));
    EXPECT_FALSE(got.offMainThread);
    EXPECT_EQ(got.messages[0].Msg, WM_SERVICE_DEVICE);
    DeallocateHWnd(window);
}

TEST(MessageWindows, AThrowingHandlerIsLoggedAndTheNextMessageStillArrives) {
    std::mutex logLock;
    std::vector<std::string> lines;
    LogSink old = SetLogSink([&](LogLevel, std::string_view text) {
        std::scoped_lock lock(logLock);
        lines.emplace_back(text);
    });
    std::vector<WPARAM> seen;
    const WindowHandle window = AllocateHWnd([&](const WindowMessage& m) {
        seen.push_back(m.WParam);
        if (m.WParam == 1) {
            throw std::runtime_error("bad answer");
        }
    });
    PostMessage(window, WM_COMM_RESULT, 1, 0);
    PostMessage(window, WM_COMM_RESULT, 2, 0);
    ASSERT_TRUE(ProcessMessagesUntil([&] { return seen.size() == 2; }, GENEROUS));
    SetLogSink(std::move(old));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("bad answer"), std::string::npos) << lines[0];
    DeallocateHWnd(window);
}

TEST(MessageWindows, WaitingEndsAtTheDeadlineWhenTheConditionNeverHolds) {
    EXPECT_FALSE(ProcessMessagesUntil([] { return false; }, 50ms));
}

TEST(MessageWindows, WaitingSeesStateSetByAnotherThreadWithoutAnyMessage) {
    std::atomic<bool> flag{false};
    std::thread setter([&] { flag.store(true); });
    EXPECT_TRUE(ProcessMessagesUntil([&] { return flag.load(); }, GENEROUS));
    setter.join();
}

}  // namespace
