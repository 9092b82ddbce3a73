// The service's engine: the real server links, port controllers, port
// discovery and equipment events behind the ServiceEngine seam (see the
// header).
#include "service/LinkedServiceEngine.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "engine/machine_link/Cserialcommctrl.h"
#include "engine/machine_link/Portdiscovery.h"
#include "engine/machine_link/Serialdataparser.h"
#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/Ceventctrl.h"
#include "engine/settings_model/Globals.h"
#include "engine/settings_model/Settings.h"
#include "platform/log/Log.h"
#include "platform/messages/Messages.h"
#include "platform/text/Text.h"
#include "service/Cmainservicectrl.h"

namespace {

// The start-up link's id and port name.
constexpr const wchar_t* kStartupLinkId = L"1";
constexpr const char* kStartupLinkPort = "0";

std::chrono::milliseconds TimeLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// The start-up chain's link (id "1", port "0"). Deleting it stops its thread
// and releases its owner window.
class StartupLink : public ServiceStartupLink {
public:
    StartupLink() : link_(std::make_unique<CommunicationCtrl>(kStartupLinkId, kStartupLinkPort)) {}
    void SetOwnerWindow(WindowHandle window) override { link_->SetOwnerWindow(window); }
    void RequestEquipment() override { link_->RequestEquipment(); }
    void InitSecondaryServer() override { link_->InitSecondaryServer(); }
    void RestorePrimaryServer() override { link_->RestorePrimaryServer(); }

private:
    std::unique_ptr<CommunicationCtrl> link_;
};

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

// One opened port. Closing it first stops the port thread, then hands the
// results that thread acknowledged but had not handed over yet to their
// machines' links, and only then deletes the controller (and with it the
// links, which KeptLinks keeps while they have results to deliver).
class PortController : public ServicePortController {
public:
    explicit PortController(std::unique_ptr<SerialCommCtrl> port) : port_(std::move(port)) {}
    ~PortController() override {
        HandOverLeftResults();
        port_.reset();
    }
    PortController(const PortController&) = delete;
    PortController& operator=(const PortController&) = delete;

    std::string PortName() const override { return port_->PortName(); }
    bool DeviceGone() const { return port_->DeviceGone(); }
    void RequestIdentification() { port_->RequestIdentification(); }

private:
    void HandOverLeftResults() {
        SerialCommThread* thread = port_->Thread();
        if (thread == nullptr) {
            return;
        }
        // Nothing more is read once the thread has ended, so the list is final.
        thread->Terminate();
        thread->WaitFor();
        for (const MachineFrame& result : thread->TakeResultFrames()) {
            HandOver(result);
        }
    }

    // As the controller does with a result: to the link of the machine the
    // frame names (its machine type, then its address).
    void HandOver(const MachineFrame& result) {
        const std::string_view body = FrameBody(result.text);
        const std::size_t typePos = MachineTypePos(result.protocol_version);
        if (body.size() < typePos + frame::kFieldWidth) {
            LogWarning("Port " + port_->PortName() + " closing: result dropped, frame too short to name its machine: " +
                       std::string(body));
            return;
        }
        const std::string key = std::string(body.substr(typePos, frame::kFieldWidth)) +
                                std::string(body.substr(frame::kAddressPos, frame::kFieldWidth));
        MachineLink* link = port_->FindMachineLink(key);
        if (link == nullptr) {
            LogWarning("Port " + port_->PortName() + " closing: result dropped, no login on this port from machine " +
                       key + ": " + std::string(body));
            return;
        }
        try {
            if (!link->UploadResult(result)) {
                LogWarning("Port " + port_->PortName() + " closing: result of machine " + key +
                           " not taken by its link: " + std::string(body));
            }
        } catch (const std::exception& error) {
            LogWarning("Port " + port_->PortName() + " closing: result of machine " + key + " dropped: " +
                       error.what());
        }
    }

    std::unique_ptr<SerialCommCtrl> port_;
};

// MainServiceCtrl seen as the PortOwner that port discovery works on: its
// lists copied in, the lists discovery fills copied back, and the removals
// done by MainServiceCtrl itself (with its events).
class OwnerView : public PortOwner {
public:
    explicit OwnerView(MainServiceCtrl& owner) : owner_(owner) { TakeLists(); }

    void RemovePort(const std::wstring& name) override {
        owner_.RemovePort(name);
        TakeLists();
    }
    void RemoveAllPorts() override {
        owner_.RemoveAllPorts();
        TakeLists();
    }
    std::vector<OpenPortInfo> OpenControllers() const override {
        std::vector<OpenPortInfo> controllers;
        for (const auto& port : owner_.Ports) {
            if (!port) {
                continue;
            }
            const auto* controller = dynamic_cast<const PortController*>(port.get());
            controllers.push_back({Utf8ToWide(port->PortName()), controller != nullptr && controller->DeviceGone()});
        }
        return controllers;
    }
    void RequestIdentificationOfAllPorts() override {
        for (const auto& port : owner_.Ports) {
            if (auto* controller = dynamic_cast<PortController*>(port.get())) {
                controller->RequestIdentification();
            }
        }
    }

    // What a scan filled.
    void GiveScanLists() const {
        owner_.PortLines = PortLines;
        owner_.FoundPorts = FoundPorts;
    }

private:
    void TakeLists() {
        PortLines = owner_.PortLines;
        FoundPorts = owner_.FoundPorts;
        OpenPorts = owner_.OpenPorts;
    }

    MainServiceCtrl& owner_;
};

}  // namespace

// --------------------------------------------------------------- KeptLinks

KeptLinks::~KeptLinks() { ReleaseAll(); }

bool KeptLinks::Finished(const Kept& kept) {
    return kept.Server == nullptr || (kept.Server->PendingUploadCount() == 0 && !kept.Server->RequestPending());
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
    return ProcessMessagesUntil([this] { return AllFinished(); }, TimeLeft(deadline));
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

// ----------------------------------------------------- LinkedServiceEngine

LinkedServiceEngine::LinkedServiceEngine()
    : serverLinks_(std::make_unique<CommunicationLinkFactory>()), links_(*serverLinks_, kept_) {}

LinkedServiceEngine::~LinkedServiceEngine() { kept_.ReleaseAll(); }

void LinkedServiceEngine::LoadSettings() { ::LoadSettings(); }

std::unique_ptr<ServiceStartupLink> LinkedServiceEngine::MakeStartupLink() { return std::make_unique<StartupLink>(); }

std::unique_ptr<ServicePortController> LinkedServiceEngine::MakePortController(const std::string& portName) {
    kept_.ReleaseFinished();
    return std::make_unique<PortController>(std::make_unique<SerialCommCtrl>(portName, links_));
}

void LinkedServiceEngine::ScanPorts(MainServiceCtrl& owner) {
    kept_.ReleaseFinished();
    OwnerView view(owner);
    ::ScanPorts(view, false);
    view.GiveScanLists();
}

void LinkedServiceEngine::FindRemovedPorts(MainServiceCtrl& owner) {
    kept_.ReleaseFinished();
    OwnerView view(owner);
    ::FindRemovedPorts(view, false);
    owner.PortLines.clear();
}

bool LinkedServiceEngine::SecondaryServerConfigured() const { return ::SecondaryServerConfigured; }

void LinkedServiceEngine::LogEquipmentEvent(const std::wstring& text) {
    ::LogEquipmentEvent(text);
}

void LinkedServiceEngine::Shutdown(std::chrono::steady_clock::time_point deadline) {
    // Results of closed ports still on their way to the server (all ports are
    // closed by now, so every link with a result is a kept one).
    kept_.DeliverBefore(deadline);
    // Their last events (an exercise ended) are queued as they go.
    kept_.ReleaseAll();

    // The second server's background tries, when the start-up left it out.
    SecondServerRetry::End();
    // Then the equipment events still queued (with those last ones).
    EquipmentEventCtrl::DeliverAndDestroyInstance(deadline);
}
