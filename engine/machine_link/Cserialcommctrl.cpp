// The port controller: the port thread's reports turned into work for the
// machines' server links, and the links' replies handed to the port thread.
#include "engine/machine_link/Cserialcommctrl.h"
#include "engine/readers/CardMatch.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/machine_link/LineDebugOutput.h"
#include "engine/machine_link/Portdiscovery.h"
#include "engine/machine_link/MachineKey.h"
#include "engine/machine_link/Serialconnection.h"
#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/Machinetypes.h"
#include "engine/settings_model/Globals.h"
#include "platform/devices/Devices.h"
#include "platform/log/Log.h"
#include "platform/serial/SerialPort.h"
#include "platform/text/Text.h"

namespace {

// Id of a port's idle link.
constexpr const wchar_t* DEFAULT_LINK_ID = L"FFFF";

std::wstring Wide(std::string_view bytes) { return Utf8ToWide(bytes); }

void SerialDebug(const std::wstring& text) { LineDebug(LineDebugTarget::SerialMemo, text); }

}  // namespace

SerialCommCtrl::SerialCommCtrl(std::string portName, MachineLinkFactory& links, PortLineHooks hooks)
    : Links(links),
      PortName_(std::move(portName)),
      Identity_{PortName_, UsbPortOf(PortName_)},
      Hooks(std::move(hooks)) {
    if (UseZephraPanelPort) {
        Probe = std::make_unique<PanelProbe>(PortName_, PanelProbeLine{BaudRate, DataBits, StopBits},
                                             [this](const PanelProbeOutcome& outcome) { OnPanelProbed(outcome); });
        return;
    }
    StartPort();
}

void SerialCommCtrl::StartPort() {
    PanelProbeFailed_ = false;
    if (!Hooks.KeepAcknowledged) {
        Hooks.KeepAcknowledged = [&links = Links, port = Identity_](MachineFrame& result) {
            return links.KeepAcknowledged(result, port);
        };
    }
    if (!Hooks.LoginAccepted) {
        Hooks.LoginAccepted = [&links = Links, port = Identity_](const MachineFrame& login) {
            links.LoginAccepted(login, port);
        };
    }
    NotifyWindow = AllocateHWnd([this](const WindowMessage& message) { OnSerialNotify(message); });
    PortThread = std::make_unique<SerialCommThread>(NotifyWindow, true, PortName_, std::move(Hooks));
    if (PortThread->OpenErrorCode() == 0) {
        LogInfo(PortOpenedText(PortName_, PortThread->PortBaud(), PortThread->PortDataBits(),
                               PortThread->PortStopBits()));
        // Before its thread judges a frame.
        Links.PortOpened();
    }
    PortThread->Start();
    ServerWindow = AllocateHWnd([this](const WindowMessage& message) { OnCommResult(message); });
    DefaultLink = Links.MakeLink(DEFAULT_LINK_ID, PortName_, ServerWindow);
    RequestIdentification();
}

void SerialCommCtrl::OnPanelProbed(const PanelProbeOutcome& outcome) {
    ProbeEnded_ = true;
    if (outcome.Panel) {
        StartPort();
    } else {
        // A port another program holds (the service still stopping) has
        // not answered yet: it is held, not found to be no panel.
        ProbeHeld_ = outcome.OpenError == SerialErrorCode::AccessDenied;
        ProbeDeviceMissing_ = outcome.OpenError == SerialErrorCode::FileNotFound;
        PanelProbeFailed_ = !ProbeHeld_;
        if (PanelProbeFailed_) {
            LogInfo("Serial port " + ControlsMasked(PortName_) +
                    " left aside: no data panel answered on it, and UseZephraPanelPort=1 opens the panel alone");
        }
    }
    if (const auto known = std::exchange(OutcomeKnown, nullptr)) {
        known();  // may delete this controller
    }
}

void SerialCommCtrl::WhenOutcomeKnown(std::function<void()> known) {
    if (!known) {
        return;
    }
    if (Probing()) {
        OutcomeKnown = std::move(known);
        return;
    }
    known();
}

SerialCommCtrl::~SerialCommCtrl() {
    OutcomeKnown = nullptr;
    Probe.reset();  // ends the probe's read at once
    if (PortThread) {
        PortThread->Terminate();
        PortThread->WaitFor();
        // Nothing more is read once the thread has ended: the results it
        // acknowledged but had not handed over still go to their machines'
        // links (which keep them when they outlive the port), so they are
        // not lost with the port.
        for (const MachineFrame& result : PortThread->TakeResultFrames()) {
            HandOverResult(result, "Port " + PortName_ + " closing: ");
        }
        PortThread->FreeSyncObjects();
        const bool wasOpen = PortThread->OpenErrorCode() == 0;
        const bool deviceGone = PortThread->DeviceGone();
        PortThread.reset();  // releases NotifyWindow, closes the port
        if (wasOpen) {
            LogInfo("Port " + ControlsMasked(PortName_) + " closed" + (deviceGone ? " (its device has gone)" : ""));
        }
    }
    DefaultLink.reset();
    // std::map iterates in ascending key order.
    for (auto& [key, link] : MachineSessions) {
        link.reset();
    }
    MachineSessions.clear();
    // The links that posted to it are gone; a release they made already
    // leaves this one doing nothing.
    DeallocateHWnd(ServerWindow);
}

void SerialCommCtrl::RequestIdentification() {
    if (PortThread) {
        PortThread->SendFrame(std::string(frame::kIdentificationRequest));
    }
}

MachineLink* SerialCommCtrl::FindMachineLink(const std::string& machineKey) const {
    const auto found = MachineSessions.find(machineKey);
    return found == MachineSessions.end() ? nullptr : found->second.get();
}

// ------------------------------------------------------------- port thread

void SerialCommCtrl::OnSerialNotify(const WindowMessage& message) {
    if (message.Msg != WM_SERIAL_NOTIFY || !PortThread) {
        return;
    }
    switch (message.WParam) {
    case SERIAL_LOGINS_WAITING: HandleWaitingLogins(); break;
    case SERIAL_RESULTS_WAITING: HandleResultFrames(); break;
    default: break;  // SERIAL_FRAME_WRITTEN and anything else: nothing to do
    }
}

void SerialCommCtrl::HandleWaitingLogins() {
    const std::vector<MachineFrame> logins = PortThread->TakeWaitingLogins();
    for (const MachineFrame& login : logins) {
        std::string machineType;
        std::string address;
        const std::string card = HandleFrame(login, machineType, address);
        if (card.empty()) {
            LogWarning("Port " + PortName_ + ": login frame without a readable card: " +
                       FrameBodyForLog(login.text, login.protocol_version));
            continue;
        }
        if (!MachineKeyNumber(machineType + address)) {
            LogWarning("Port " + PortName_ + ": login frame dropped, machine type and address are not hex digits: " +
                       FrameBodyForLog(login.text, login.protocol_version));
            continue;
        }
        const std::string reply = HandleLogin(machineType, login, address, card);
        if (!reply.empty()) {
            PortThread->SendFrame(reply);
        }
    }
}

std::string SerialCommCtrl::HandleFrame(const MachineFrame& loginFrame, std::string& machineType,
                                        std::string& address) {
    std::string type;
    std::string addr;
    std::string card;
    std::string firstField;
    if (!ParseLoginFrame(loginFrame.text, loginFrame.protocol_version, type, addr, card, firstField)) {
        return {};
    }
    machineType = std::move(type);
    address = std::move(addr);
    return LowerCaseCard(std::move(card));
}

std::string SerialCommCtrl::HandleLogin(const std::string& machineType, const MachineFrame& loginFrame,
                                        const std::string& address, const std::string& card) {
    const std::string key = machineType + address;
    std::string reply;
    const auto found = MachineSessions.find(key);
    if (found != MachineSessions.end()) {
        found->second->LoginByCard(card, loginFrame, machineType, reply);
        if (LineDebugEnabled()) {
            SerialDebug(DebugTimeText() + L": dravo not loading! We Can get person!");
            if (!reply.empty()) {
                SerialDebug(DebugTimeText() + L": dravo not loading! We Can get person! But we have already loaded:" +
                            Wide(reply));
            }
        }
        return reply;
    }

    if (!FreeAddressFor(key)) {
        return {};
    }
    std::unique_ptr<MachineLink> link = Links.MakeMachineLink(Wide(key), Identity_, card, ServerWindow);
    if (!link) {
        LogWarning("Port " + PortName_ + ": no server link for machine " + key);
        return {};
    }
    MachineLink& added = *link;
    MachineSessions.emplace(key, std::move(link));
    added.LoginByCard(card, loginFrame, machineType, reply);
    if (LineDebugEnabled()) {
        LineDebug(LineDebugTarget::MachinesMemo, DebugTimeText() + L" Port:" + Wide(PortName_) + L" " +
                                                     L": Mach_Type:" + Wide(key) + L" Name:" +
                                                     MachineName(machineType));
    }
    return reply;
}

SerialCommCtrl::Sessions::iterator SerialCommCtrl::AddressHolder(const std::string& key) {
    return std::find_if(MachineSessions.begin(), MachineSessions.end(),
                        [&key](const auto& session) { return SameMachineAddress(session.first, key); });
}

bool SerialCommCtrl::FreeAddressFor(const std::string& key) {
    // The port came back while a machine there still had a member listed or
    // a result on its way: its address is not another machine's yet.
    const std::wstring keptHolder = Links.KeptAddressHolder(Wide(key), Identity_);
    if (!keptHolder.empty()) {
        LogWarning("Port " + PortName_ + ": login of machine " + key + " dropped, the kept server link of machine " +
                   WideToUtf8(keptHolder) + " at that address still has work (a member or a result)");
        return false;
    }
    const auto held = AddressHolder(key);
    if (held == MachineSessions.end()) {
        return true;
    }
    if (MachineKeyNumber(held->first) == MachineKeyNumber(key)) {
        LogWarning("Port " + PortName_ + ": login dropped, machine " + key +
                   " differs only in letter case from a machine of this port");
        return false;
    }
    if (held->second->HasWorkPending()) {
        LogWarning("Port " + PortName_ + ": login of machine " + key + " dropped, the server link of machine " +
                   held->first + " at that address still has work (a member, a result, an exchange or a reply)");
        return false;
    }
    LogInfo("Port " + PortName_ + ": server link of machine " + held->first + " closed, machine " + key +
            " took its address");
    // Deleted outside the map; it must leave the port's window (shared by
    // every link) alone and post nothing more. Its thread is idle.
    std::unique_ptr<MachineLink> closing = std::move(held->second);
    MachineSessions.erase(held);
    closing->SetOwnerWindow(NullWindow);
    closing.reset();
    return true;
}

void SerialCommCtrl::HandleResultFrames() {
    const std::vector<MachineFrame> results = PortThread->TakeResultFrames();
    for (const MachineFrame& result : results) {
        HandOverResult(result, "Port " + PortName_ + ": ");
    }
}

// To the link of the machine the frame names (its machine type, then its
// address). The link routes the result on to the link that lists its member,
// or finds the member on the server (KeptLinks::RouteResult): a result never
// needs the login it came from.
void SerialCommCtrl::HandOverResult(const MachineFrame& result, const std::string& logPrefix) {
    if (result.text.empty()) {
        return;
    }
    const std::string body = FrameBodyForLog(result.text, result.protocol_version);
    const std::string key = FrameMachineKey(result.text, result.protocol_version);
    if (key.empty()) {
        LogWarning(logPrefix + "result dropped, frame too short to name its machine: " + body);
        return;
    }
    if (!MachineKeyNumber(key)) {
        LogWarning(logPrefix + "result dropped, machine type and address are not hex digits: " + body);
        return;
    }
    MachineLink* link = FindMachineLink(key);
    if (link == nullptr) {
        const std::string card = LowerCaseCard(FrameCardNumber(result.text, result.protocol_version));
        const auto holder = AddressHolder(key);
        if (holder == MachineSessions.end()) {
            // A link the port's earlier controller had for the machine (the
            // member logged in before the port went away and came back) is
            // taken back as the port's link of the machine.
            std::unique_ptr<MachineLink> kept = Links.TakeKeptLink(Wide(key), Identity_, card, ServerWindow);
            link = kept.get();
            if (kept) {
                MachineSessions.emplace(key, std::move(kept));
            }
        }
        if (link == nullptr) {
            // One link per address here: another machine holds this one, or
            // none is kept. The link that lists the member, else one that
            // looks the member up, stays where it is, posting nowhere.
            link = Links.ResultLink(Wide(key), Identity_, card);
            if (link != nullptr && holder != MachineSessions.end()) {
                LogWarning(logPrefix + "result of machine " + key + " goes through its kept server link, machine " +
                           holder->first + " holds that address here");
            }
        }
    }
    if (link == nullptr) {
        LogWarning(logPrefix + "result dropped, no server link can be made for machine " + key + ": " +
                   body);
        return;
    }
    try {
        if (!link->UploadResult(result)) {
            LogWarning(logPrefix + "result of machine " + key + " not taken by its link: " + body);
        }
    } catch (const std::exception& error) {
        LogWarning(logPrefix + "result of machine " + key + " dropped: " + error.what());
    }
}

// ------------------------------------------------------------ server links

void SerialCommCtrl::OnCommResult(const WindowMessage& message) {
    if (message.Msg != WM_COMM_RESULT || !PortThread) {
        return;
    }
    if (message.WParam != COMM_REPLY_QUEUED && message.WParam != COMM_ERROR_REPLY_QUEUED) {
        return;  // a failed login or a closed visit sends the machine nothing
    }
    // The link that posted: the one whose id, read as a number, is lParam.
    for (auto& [key, link] : MachineSessions) {
        if (link->LinkIdNumber() != message.LParam) {
            continue;
        }
        const std::string reply = link->PopMachineReply();
        if (!reply.empty()) {
            PortThread->SendFrame(reply);
        }
        return;
    }
}

bool SerialCommCtrl::DeviceGone() const {
    if (PortThread) {
        return PortThread->DeviceGone() || PortThread->OpenErrorCode() == SerialErrorCode::FileNotFound;
    }
    return ProbeDeviceMissing_;
}

bool SerialCommCtrl::PortHeld() const {
    return ProbeHeld_ || (PortThread && PortThread->OpenErrorCode() == SerialErrorCode::AccessDenied);
}
