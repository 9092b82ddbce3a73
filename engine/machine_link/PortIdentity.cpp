// The protocol versions kept per port, found by the ports' rule.
#include "engine/machine_link/PortIdentity.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Holds the protocol versions of at most KeptLineVersions::MaxPorts ports under one mutex, so any
// thread may call it.
class KeptVersionsStore {
public:
    LineProtocolVersions Of(const PortIdentity& port) {
        std::scoped_lock lock(lock_);
        // The newest exact SamePort entry wins. Only when there is none is the newest
        // MayBeSamePort entry used, and with neither the versions are default.
        auto found = std::find_if(kept_.rbegin(), kept_.rend(),
                                  [&port](const auto& entry) { return SamePort(entry.first, port); });
        if (found == kept_.rend()) {
            found = std::find_if(kept_.rbegin(), kept_.rend(),
                                 [&port](const auto& entry) { return MayBeSamePort(entry.first, port); });
        }
        return found == kept_.rend() ? LineProtocolVersions{} : found->second;
    }
    void Keep(const PortIdentity& port, const LineProtocolVersions& versions) {
        std::scoped_lock lock(lock_);
        // Removing the port's earlier entry first keeps each port listed once and moves it to the
        // newest place.
        std::erase_if(kept_, [&port](const auto& entry) { return SamePort(entry.first, port); });
        // When the store is full, the oldest entry is dropped to make room before the new one is
        // added.
        if (kept_.size() >= KeptLineVersions::MaxPorts) {
            kept_.erase(kept_.begin());  // the one kept longest ago
        }
        kept_.emplace_back(port, versions);
    }
    void Forget() {
        std::scoped_lock lock(lock_);
        kept_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::pair<PortIdentity, LineProtocolVersions>> kept_;  // oldest first
};

// A function-local static is made on first use, and C++ makes that initialization thread-safe.
KeptVersionsStore& Store() {
    static KeptVersionsStore store;
    return store;
}

}  // namespace

LineProtocolVersions KeptLineVersions::Of(const PortIdentity& port) { return Store().Of(port); }

void KeptLineVersions::Keep(const PortIdentity& port, const LineProtocolVersions& versions) {
    Store().Keep(port, versions);
}

void KeptLineVersions::Forget() { Store().Forget(); }
