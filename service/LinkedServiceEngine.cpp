// The service's engine: the real server links, port controllers, port
// discovery and equipment events behind the ServiceEngine seam (see the
// header).
#include "service/LinkedServiceEngine.h"

#include <utility>

#include "engine/machine_link/Cserialcommctrl.h"
#include "engine/machine_link/Portdiscovery.h"
#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/Ceventctrl.h"
#include "engine/settings_model/Globals.h"
#include "engine/settings_model/Settings.h"
#include "platform/messages/Messages.h"
#include "platform/text/Text.h"
#include "service/Cmainservicectrl.h"

namespace {

// The start-up link's id and port name.
constexpr const wchar_t* kStartupLinkId = L"1";
constexpr const char* kStartupLinkPort = "0";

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

// One opened port. Deleting the controller hands the results its port
// thread acknowledged to their machines' links, which KeptLinks keeps while
// they have results to deliver.
class PortController : public ServicePortController {
public:
    explicit PortController(std::unique_ptr<SerialCommCtrl> port) : port_(std::move(port)) {}
    PortController(const PortController&) = delete;
    PortController& operator=(const PortController&) = delete;

    std::string PortName() const override { return port_->PortName(); }
    bool DeviceGone() const { return port_->DeviceGone(); }
    void RequestIdentification() { port_->RequestIdentification(); }

private:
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

void LinkedServiceEngine::Shutdown(std::chrono::steady_clock::time_point deadline) { ShutdownEngine(kept_, deadline); }
