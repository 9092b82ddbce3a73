// The service's engine: the real server links, port controllers, port
// discovery and equipment events behind the ServiceEngine seam (see the
// header).
#include "service/LinkedServiceEngine.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/machine_link/Cserialcommctrl.h"
#include "engine/machine_link/Portdiscovery.h"
#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/Ceventctrl.h"
#include "engine/settings_model/Globals.h"
#include "engine/settings_model/Settings.h"
#include "platform/inifile/IniFile.h"
#include "platform/messages/Messages.h"
#include "platform/text/Text.h"
#include "service/Cmainservicectrl.h"

namespace {

// The start-up chain's link. Deleting it stops its thread and releases its
// owner window.
class StartupLink : public ServiceStartupLink {
public:
    explicit StartupLink(std::unique_ptr<CommunicationCtrl> link) : link_(std::move(link)) {}
    void SetOwnerWindow(WindowHandle window) override { link_->SetOwnerWindow(window); }
    void RequestEquipment() override { link_->RequestEquipment(); }
    void InitSecondaryServer() override { link_->InitSecondaryServer(); }
    void RestorePrimaryServer() override { link_->RestorePrimaryServer(); }
    std::string FailureText() const override { return link_->LastStartupFailure(); }

private:
    std::unique_ptr<CommunicationCtrl> link_;
};

// One opened port. Deleting the controller hands the results its port
// thread acknowledged to their machines' links, which are kept while they
// have results to deliver.
class PortController : public ServicePortController {
public:
    explicit PortController(std::unique_ptr<SerialCommCtrl> port) : port_(std::move(port)) {}
    PortController(const PortController&) = delete;
    PortController& operator=(const PortController&) = delete;

    std::string PortName() const override { return port_->PortName(); }
    bool DeviceGone() const override { return port_->DeviceGone(); }
    void RequestIdentification() override { port_->RequestIdentification(); }
    bool PortHeld() const override { return port_->PortHeld(); }
    void WhenOutcomeKnown(std::function<void()> known) override { port_->WhenOutcomeKnown(std::move(known)); }

private:
    std::unique_ptr<SerialCommCtrl> port_;
};

}  // namespace

// ----------------------------------------------------- LinkedServiceEngine

LinkedServiceEngine::LinkedServiceEngine() = default;

LinkedServiceEngine::~LinkedServiceEngine() = default;

void LinkedServiceEngine::LoadSettings() { ::LoadSettings(); }

SettingsInUse LinkedServiceEngine::SettingsRead() const {
    SettingsInUse read;
    const std::filesystem::path path = SettingsFilePath();
    read.File = path.string();
    std::error_code error;
    read.FileExists = std::filesystem::is_regular_file(path, error);
    try {
        const IniFile settings(path);
        read.Server = WideToUtf8(settings.ReadString(kSettingsSection, kKeyAddress, L""));
        read.SecondServer = WideToUtf8(settings.ReadString(kSettingsSection, kKeySecondaryAddress, L""));
    } catch (const std::exception&) {
        // The start line then names no server; the loader has said why.
    }
    return read;
}

std::unique_ptr<ServiceStartupLink> LinkedServiceEngine::MakeStartupLink() {
    return std::make_unique<StartupLink>(links_.MakeStartupLink());
}

std::unique_ptr<ServicePortController> LinkedServiceEngine::MakePortController(const std::string& portName) {
    links_.ReleaseFinished();
    return std::make_unique<PortController>(std::make_unique<SerialCommCtrl>(portName, links_.PortLinks()));
}

void LinkedServiceEngine::ScanPorts(MainServiceCtrl& owner) {
    links_.ReleaseFinished();
    ::ScanPorts(owner, false);
}

void LinkedServiceEngine::FindRemovedPorts(MainServiceCtrl& owner) {
    links_.ReleaseFinished();
    ::FindRemovedPorts(owner, false);
    owner.PortLines.clear();
}

bool LinkedServiceEngine::SecondaryServerConfigured() const { return ::SecondaryServerConfigured; }

void LinkedServiceEngine::LogEquipmentEvent(const std::wstring& text) {
    ::LogEquipmentEvent(text);
}

void LinkedServiceEngine::Shutdown(std::chrono::steady_clock::time_point deadline) { links_.Shutdown(deadline); }
