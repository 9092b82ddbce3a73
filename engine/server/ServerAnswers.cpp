// Links waiting for their server to answer again (see the header).
#include "engine/server/ServerAnswers.h"

#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace server_answers {

namespace {

// One entry per link and server at most: bounded by the links.
struct Waiting {
    std::mutex Mutex;
    std::set<std::tuple<std::string, WindowHandle, WPARAM>> Links;
};

Waiting& Registry() {
    static Waiting waiting;
    return waiting;
}

}  // namespace

void Answered(const std::string& address) {
    std::vector<std::pair<WindowHandle, WPARAM>> woken;
    {
        Waiting& waiting = Registry();
        std::scoped_lock lock(waiting.Mutex);
        auto it = waiting.Links.lower_bound({address, NullWindow, WPARAM{}});
        while (it != waiting.Links.end() && std::get<0>(*it) == address) {
            woken.emplace_back(std::get<1>(*it), std::get<2>(*it));
            it = waiting.Links.erase(it);
        }
    }
    // A window released meanwhile takes no post.
    for (const auto& [window, which] : woken) {
        PostMessage(window, WM_COMM_SERVER_ANSWERS, which, 0);
    }
}

void Wait(const std::string& address, WindowHandle window, WPARAM which) {
    if (window == NullWindow) {
        return;
    }
    Waiting& waiting = Registry();
    std::scoped_lock lock(waiting.Mutex);
    waiting.Links.emplace(address, window, which);
}

void StopWaiting(WindowHandle window) {
    Waiting& waiting = Registry();
    std::scoped_lock lock(waiting.Mutex);
    std::erase_if(waiting.Links, [window](const auto& entry) { return std::get<1>(entry) == window; });
}

std::size_t WaitingCount() {
    Waiting& waiting = Registry();
    std::scoped_lock lock(waiting.Mutex);
    return waiting.Links.size();
}

}  // namespace server_answers
