// Links kept past their port's close, and the engine's end (see the header).
#include "engine/server/KeptLinks.h"

#include <algorithm>
#include <utility>

#include "engine/server/Ccommunicationctrl.h"
#include "platform/log/Log.h"
#include "platform/messages/Messages.h"
#include "platform/text/Text.h"

namespace {

// A machine link that goes to KeptLinks, instead of being deleted, when its
// controller lets it go.
class KeptLink : public MachineLink {
public:
    KeptLink(std::unique_ptr<MachineLink> link, KeptLinks& keeper)
        : link_(std::move(link)), server_(dynamic_cast<CommunicationCtrl*>(link_.get())), keeper_(keeper) {
        keeper_.AddLive(server_);
    }
    ~KeptLink() override {
        keeper_.RemoveLive(server_);
        keeper_.Take(std::move(link_), server_);
    }
    KeptLink(const KeptLink&) = delete;
    KeptLink& operator=(const KeptLink&) = delete;

    void LoginByCard(const std::string& card, const MachineFrame& loginFrame, const std::string& machineType,
                     std::string& reply) override {
        link_->LoginByCard(card, loginFrame, machineType, reply);
    }
    bool UploadResult(const MachineFrame& resultFrame) override { return link_->UploadResult(resultFrame); }
    std::string PopMachineReply() override { return link_->PopMachineReply(); }
    LPARAM LinkIdNumber() const override { return link_->LinkIdNumber(); }
    void SetOwnerWindow(WindowHandle window) override { link_->SetOwnerWindow(window); }
    bool HasWorkPending() const override { return link_->HasWorkPending(); }

private:
    std::unique_ptr<MachineLink> link_;
    CommunicationCtrl* server_;
    KeptLinks& keeper_;
};

}  // namespace

// --------------------------------------------------------------- KeptLinks

namespace {

std::string ListedMembers(const CommunicationCtrl& server) {
    return std::to_string(server.PersonCount()) + " listed member(s)";
}

std::string MachineOf(const CommunicationCtrl& server) {
    return "machine " + WideToUtf8(server.Id()) + " (port " + server.PortName() + ")";
}

}  // namespace

KeptLinks::KeptLinks(KeptLinkBounds bounds, SteadyNow now)
    : bounds_(bounds), now_(now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); })) {}

KeptLinks::~KeptLinks() { ReleaseAll(); }

bool KeptLinks::Finished(const Kept& kept) {
    return kept.Server == nullptr || (kept.Server->UploadsSettled() && !kept.Server->RequestPending());
}

bool KeptLinks::Done(const Kept& kept) {
    return Finished(kept) && (kept.Server == nullptr || kept.Server->PersonCount() == 0);
}

bool KeptLinks::MemberOnly(const Kept& kept) {
    return kept.Server != nullptr && kept.Server->PendingUploadCount() == 0 && kept.Server->PersonCount() > 0;
}

void KeptLinks::Take(std::unique_ptr<MachineLink> link, CommunicationCtrl* server) {
    if (!link) {
        return;
    }
    if (server == nullptr || (server->PendingUploadCount() == 0 && server->PersonCount() == 0)) {
        link.reset();
        return;
    }
    // Its controller's window is gone.
    link->SetOwnerWindow(NullWindow);
    if (server->PendingUploadCount() > 0) {
        LogInfo("Port " + server->PortName() + " closed: the server link of machine " + WideToUtf8(server->Id()) +
                " stays until its " + std::to_string(server->PendingUploadCount()) + " result(s) are delivered");
    } else {
        LogInfo("Port " + server->PortName() + " closed: the server link of machine " + WideToUtf8(server->Id()) +
                " stays for its " + ListedMembers(*server) + " until their results come");
    }
    Hold(std::move(link), server);
}

void KeptLinks::Hold(std::unique_ptr<MachineLink> link, CommunicationCtrl* server, bool recovering) {
    links_.push_back(Kept{std::move(link), server, now_(), recovering});
    std::vector<Kept> released;
    MakeRoom(released);
}

void KeptLinks::MakeRoom(std::vector<Kept>& released) {
    while (links_.size() > bounds_.MaxLinks) {
        // Kept first is kept longest.
        const auto oldest = std::find_if(links_.begin(), links_.end(), MemberOnly);
        if (oldest == links_.end()) {
            return;  // only links with results: never dropped for room
        }
        LogWarning("Kept server links full (" + std::to_string(bounds_.MaxLinks) + "): the server link of " +
                   MachineOf(*oldest->Server) + ", kept longest, is released; its " + ListedMembers(*oldest->Server) +
                   " go");
        released.push_back(std::move(*oldest));
        links_.erase(oldest);
    }
}

std::size_t KeptLinks::RecoveringCount() const {
    return static_cast<std::size_t>(
        std::count_if(links_.begin(), links_.end(), [](const Kept& kept) { return kept.Recovering; }));
}

namespace {

bool IsLinkOf(const CommunicationCtrl* server, const std::wstring& id, const std::string& portName) {
    return server != nullptr && server->Id() == id && server->PortName() == portName;
}

}  // namespace

CommunicationCtrl* KeptLinks::FindLink(const std::wstring& id, const std::string& portName) const {
    const auto live = std::find_if(live_.begin(), live_.end(),
                                   [&](const CommunicationCtrl* server) { return IsLinkOf(server, id, portName); });
    if (live != live_.end()) {
        return *live;
    }
    const auto kept = std::find_if(links_.begin(), links_.end(),
                                   [&](const Kept& held) { return IsLinkOf(held.Server, id, portName); });
    return kept == links_.end() ? nullptr : kept->Server;
}

void KeptLinks::AddLive(CommunicationCtrl* server) {
    if (server != nullptr) {
        live_.push_back(server);
    }
}

void KeptLinks::RemoveLive(CommunicationCtrl* server) {
    const auto found = std::find(live_.begin(), live_.end(), server);
    if (found != live_.end()) {
        live_.erase(found);
    }
}

std::unique_ptr<MachineLink> KeptLinks::TakeBack(const std::wstring& id, const std::string& portName) {
    const auto found =
        std::find_if(links_.begin(), links_.end(), [&](const Kept& kept) { return IsLinkOf(kept.Server, id, portName); });
    if (found == links_.end()) {
        return nullptr;
    }
    LogInfo("Port " + portName + ": the kept server link of machine " + WideToUtf8(id) + " is used again (" +
            std::to_string(found->Server->PendingUploadCount()) + " result(s), " + ListedMembers(*found->Server) +
            ")");
    std::unique_ptr<MachineLink> link = std::move(found->Link);
    links_.erase(found);
    return link;
}

void KeptLinks::ReleaseFinished() {
    const auto now = now_();
    std::vector<Kept> released;
    for (auto it = links_.begin(); it != links_.end();) {
        const bool expired = Finished(*it) && MemberOnly(*it) && now - it->KeptAt > bounds_.MemberOnlyLimit;
        if (expired) {
            LogWarning("Kept server link of " + MachineOf(*it->Server) + " released after " +
                       std::to_string(std::chrono::duration_cast<std::chrono::minutes>(now - it->KeptAt).count()) +
                       " min without their results: its " + ListedMembers(*it->Server) + " go");
        }
        if (expired || Done(*it)) {
            released.push_back(std::move(*it));
            it = links_.erase(it);
        } else {
            ++it;
        }
    }
    MakeRoom(released);
    // Deleted outside the list: a link's destructor waits for its thread.
    released.clear();
}

bool KeptLinks::AllFinished() const {
    return std::all_of(links_.begin(), links_.end(), [](const Kept& kept) { return Finished(kept); });
}

bool KeptLinks::DeliverBefore(std::chrono::steady_clock::time_point deadline) {
    for (const Kept& kept : links_) {
        if (kept.Server != nullptr) {
            kept.Server->RetryUploadsNow();
        }
    }
    if (AllFinished()) {
        return true;
    }
    LogInfo("Stopping: waiting for " + std::to_string(links_.size()) + " server link(s) to deliver their results");
    return ProcessMessagesUntil([this] { return AllFinished(); }, deadline);
}

void KeptLinks::ReleaseAll() {
    std::vector<Kept> ending = std::move(links_);
    links_.clear();
    ending.clear();
}

// ------------------------------------------------------ KeepingLinkFactory

std::unique_ptr<MachineLink> KeepingLinkFactory::MakeLink(const std::wstring& id, const std::string& portName,
                                                          WindowHandle ownerWindow) {
    if (std::unique_ptr<MachineLink> kept = TakeKeptLink(id, portName, ownerWindow)) {
        return kept;
    }
    std::unique_ptr<MachineLink> link = makeLinks_.MakeLink(id, portName, ownerWindow);
    if (!link) {
        return nullptr;
    }
    return std::make_unique<KeptLink>(std::move(link), keeper_);
}

std::unique_ptr<MachineLink> KeepingLinkFactory::TakeKeptLink(const std::wstring& id, const std::string& portName,
                                                              WindowHandle ownerWindow) {
    std::unique_ptr<MachineLink> link = keeper_.TakeBack(id, portName);
    if (!link) {
        return nullptr;
    }
    link->SetOwnerWindow(ownerWindow);
    // Back to the kept links when this controller lets it go.
    return std::make_unique<KeptLink>(std::move(link), keeper_);
}
