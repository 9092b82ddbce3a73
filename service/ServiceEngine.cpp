// The engine the service program is linked with, and the list rules of the
// port owner that every engine shares.
//
// SEAM: the server link (engine/server: CommunicationCtrl, LogEquipmentEvent,
// EquipmentEventCtrl) and the port controller and port discovery
// (engine/machine_link: SerialCommCtrl, ScanPorts, FindRemovedPorts) are not
// linked here yet; only the settings loader is. When they are, replace
// EngineWithoutLinks by an adapter that forwards each operation to them.
#include "service/ServiceEngine.h"

#include <algorithm>

#include "engine/settings_model/Globals.h"
#include "engine/settings_model/Settings.h"
#include "platform/log/Log.h"
#include "service/Cmainservicectrl.h"

bool ServiceEngine::IsOpenPort(const MainServiceCtrl& owner, const std::wstring& name) const {
    return std::find(owner.OpenPorts.begin(), owner.OpenPorts.end(), name) != owner.OpenPorts.end();
}

void ServiceEngine::RemoveFromOpenPorts(MainServiceCtrl& owner, const std::wstring& name) {
    std::erase(owner.OpenPorts, name);
}

namespace {

class StartupLinkPlaceholder : public ServiceStartupLink {
public:
    ~StartupLinkPlaceholder() override { DeallocateHWnd(owner_); }
    void SetOwnerWindow(WindowHandle window) override { owner_ = window; }
    void RequestEquipment() override { LogWarning("server link not linked into this build: start-up waits"); }
    void InitSecondaryServer() override {}
    void RestorePrimaryServer() override {}

private:
    WindowHandle owner_ = NullWindow;
};

class EngineWithoutLinks : public ServiceEngine {
public:
    void LoadSettings() override { ::LoadSettings(); }
    std::unique_ptr<ServiceStartupLink> MakeStartupLink() override { return std::make_unique<StartupLinkPlaceholder>(); }
    std::unique_ptr<ServicePortController> MakePortController(const std::string&) override { return nullptr; }
    void ScanPorts(MainServiceCtrl& owner) override {
        owner.PortLines.clear();
        owner.FoundPorts.clear();
    }
    void FindRemovedPorts(MainServiceCtrl& owner) override { owner.RemoveAllPorts(); }
    bool SecondaryServerConfigured() const override { return ::SecondaryServerConfigured; }
    void LogEquipmentEvent(const std::wstring&) override {}
    void Shutdown(std::chrono::steady_clock::time_point) override {}
};

}  // namespace

std::unique_ptr<ServiceEngine> MakeServiceEngine() { return std::make_unique<EngineWithoutLinks>(); }
