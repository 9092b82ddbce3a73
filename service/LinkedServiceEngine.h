// The engine the service program runs, behind the ServiceEngine seam: the
// settings loader, the start-up server link (CommunicationCtrl "1"), one port
// controller (SerialCommCtrl) per opened port with real server links, port
// discovery on MainServiceCtrl's lists, and the equipment-event sender. The
// server links are wired by EngineLinks, as in the desktop window.
//
// Main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/server/EngineLinks.h"
#include "service/ServiceEngine.h"

class LinkedServiceEngine : public ServiceEngine {
public:
    LinkedServiceEngine();
    ~LinkedServiceEngine() override;
    LinkedServiceEngine(const LinkedServiceEngine&) = delete;
    LinkedServiceEngine& operator=(const LinkedServiceEngine&) = delete;

    void LoadSettings() override;
    SettingsInUse SettingsRead() const override;
    std::unique_ptr<ServiceStartupLink> MakeStartupLink() override;
    std::unique_ptr<ServicePortController> MakePortController(const std::string& portName) override;
    void ScanPorts(MainServiceCtrl& owner) override;
    void FindRemovedPorts(MainServiceCtrl& owner) override;
    bool SecondaryServerConfigured() const override;
    void LogEquipmentEvent(const std::wstring& text) override;
    void Shutdown(std::chrono::steady_clock::time_point deadline) override;
    void WhenBookWhole(std::function<void()> whole) override { links_.WhenBookWhole(std::move(whole)); }

    // Machine links of closed ports still delivering results.
    std::size_t KeptLinkCount() const { return links_.KeptLinkCount(); }

private:
    EngineLinks links_;
};
