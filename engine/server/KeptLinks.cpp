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
        : link_(std::move(link)), server_(dynamic_cast<CommunicationCtrl*>(link_.get())), keeper_(keeper) {}
    ~KeptLink() override { keeper_.Take(std::move(link_), server_); }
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

KeptLinks::~KeptLinks() { ReleaseAll(); }

bool KeptLinks::Finished(const Kept& kept) {
    return kept.Server == nullptr || (kept.Server->UploadsSettled() && !kept.Server->RequestPending());
}

void KeptLinks::Take(std::unique_ptr<MachineLink> link, CommunicationCtrl* server) {
    if (!link) {
        return;
    }
    if (server == nullptr || server->PendingUploadCount() == 0) {
        link.reset();
        return;
    }
    LogInfo("Port " + server->PortName() + " closed: the server link of machine " + WideToUtf8(server->Id()) +
            " stays until its " + std::to_string(server->PendingUploadCount()) + " result(s) are delivered");
    Hold(std::move(link), server);
}

void KeptLinks::Hold(std::unique_ptr<MachineLink> link, CommunicationCtrl* server) {
    links_.push_back(Kept{std::move(link), server});
}

void KeptLinks::ReleaseFinished() {
    std::vector<Kept> finished;
    for (auto it = links_.begin(); it != links_.end();) {
        if (Finished(*it)) {
            finished.push_back(std::move(*it));
            it = links_.erase(it);
        } else {
            ++it;
        }
    }
    // Deleted outside the list: a link's destructor waits for its thread.
    finished.clear();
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
    std::unique_ptr<MachineLink> link = makeLinks_.MakeLink(id, portName, ownerWindow);
    if (!link) {
        return nullptr;
    }
    return std::make_unique<KeptLink>(std::move(link), keeper_);
}
