// The server link: construction, answer dispatch, result codes, the start-up
// chain and the server switch (see the header).
#include "engine/server/Ccommunicationctrl.h"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/readers/Availableactivitiesparser.h"
#include "engine/readers/DebugOutput.h"
#include "engine/readers/Equipmentsparser.h"
#include "engine/readers/Machinesparser.h"
#include "engine/server/Machinetypes.h"
#include "engine/settings_model/Globals.h"
#include "engine/settings_model/Settings.h"
#include "platform/datetime/DateTime.h"
#include "platform/inifile/IniFile.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"
#include "platform/text/Text.h"

namespace {

// Start-up requests.
constexpr const char* kEquipmentPath = "mach-api/equipments/?aslogged=1/";
constexpr const char* kAvailableActivitiesPath = "mach-api/available_activities/";
constexpr const char* kMachinesPath = "mach-api/machines/";

// An equipment answer holding this text is a refused record.
constexpr const wchar_t* kRefusedMarker = L"Invalid";

// A 2xx answer, as the status class the thread reports.
constexpr int kStatusClassOkLow = 200;
constexpr int kStatusClassOkHigh = 299;

// Labels and texts of the desktop program's debug lines.
constexpr const wchar_t* kPrimaryLabel = L"Primary server: ";
constexpr const wchar_t* kSecondLabel = L"Second server: ";
constexpr const wchar_t* kSecondaryLabel = L"Secondary server: ";
constexpr const wchar_t* kConnectFailedLine = L"Something went wrong connecting to server! Please check your settings!";
constexpr const wchar_t* kActivitiesStatusLine = L"Error parsing available activities!";

// Parses an answer as the server link accepts it: a JSON object or array.
std::optional<JsonNode> ParseAnswerRoot(const std::wstring& answer)
{
    auto root = TryParseJson(WideToUtf8(answer));
    if (!root || !(root->is_object() || root->is_array()))
        return std::nullopt;
    return root;
}

// The link id read as a hexadecimal number ("1" 1, "FFFF" 65535, "0F01" 3841);
// 0 for a text that is none.
LPARAM HexIdNumber(const std::wstring& id)
{
    if (id.empty())
        return 0;
    LPARAM value = 0;
    for (const wchar_t c : id) {
        int digit = 0;
        if (c >= L'0' && c <= L'9')
            digit = c - L'0';
        else if (c >= L'a' && c <= L'f')
            digit = c - L'a' + 10;
        else if (c >= L'A' && c <= L'F')
            digit = c - L'A' + 10;
        else
            return 0;
        value = value * 16 + digit;
    }
    return value;
}

std::wstring TimeOfDayText()
{
    return Utf8ToWide(FormatDateTime(UserLocaleFormatSettings().LongTimeFormat, Now()));
}

}  // namespace

CommunicationCtrl::CommunicationCtrl(std::wstring id, std::string port)
    : LinkId(std::move(id)), Port(std::move(port)), linkIdNumber_(HexIdNumber(LinkId))
{
    EnsureSettingsFile();
    std::wstring address;
    std::string user;
    std::string password;
    ReadServerSettings(address, user, password);
    SetPrimaryServer(address, Utf8ToWide(user), Utf8ToWide(password));
    if (SecondaryServerConfigured) {
        std::scoped_lock lock(ServerTextsMutex());
        SetSecondaryServer(SecondaryAddress, SecondaryUsername, SecondaryPassword);
    }
    LinkWindow = AllocateHWnd([this](const WindowMessage& message) { OnServerAnswer(message); });
    Thread = std::make_unique<CommunicationThread>(LinkWindow, address, Utf8ToWide(user), Utf8ToWide(password),
                                                   WideToUtf8(LinkId), caCertificateFile_);
    Thread->Start();
    connectedServer_ = LinkServer::Primary;
}

CommunicationCtrl::~CommunicationCtrl()
{
    Thread->Stop();
    Thread->WaitFor();
    Thread->Close();
    Thread.reset();  // releases LinkWindow: no answer of this link is handled any more
    LinkWindow = NullWindow;
    Person.reset();
    Answer.clear();
    DeallocateHWnd(OwnerWindow);
    std::scoped_lock lock(Lock);
    Persons.clear();
    Replies.clear();
}

void CommunicationCtrl::ReadServerSettings(std::wstring& address, std::string& user, std::string& password)
{
    try {
        const IniFile settings(SettingsFilePath());
        address = settings.ReadString(kSettingsSection, kKeyAddress, L"");
        user = WideToUtf8(settings.ReadString(kSettingsSection, kKeyAuthUsername, L""));
        password = WideToUtf8(settings.ReadString(kSettingsSection, kKeyAuthPassword, L""));
        {
            std::scoped_lock lock(ServerTextsMutex());
            PrimaryUsername = Utf8ToWide(user);
            PrimaryPassword = Utf8ToWide(password);
            PrimaryAddress = WideToUtf8(address);
        }
        // Built-in passwords are not kept in the code: empty unless the file
        // names one.
        const auto read = [&settings](const char* key, const wchar_t* fallback) {
            return WideToUtf8(settings.ReadString(kSettingsSection, key, fallback));
        };
        accounts_.BikeUser = read(kKeyAuthBikeUser, kDefaultAuthBikeUser);
        accounts_.BikePass = read(kKeyAuthBikePass, kDefaultAuthMachinePass);
        accounts_.TreadmillUser = read(kKeyAuthTreadmillUser, kDefaultAuthTreadmillUser);
        accounts_.TreadmillPass = read(kKeyAuthTreadmillPass, kDefaultAuthMachinePass);
        accounts_.UpperUser = read(kKeyAuthUpperUser, kDefaultAuthUpperUser);
        accounts_.UpperPass = read(kKeyAuthUpperPass, kDefaultAuthMachinePass);
        accounts_.CrossUser = read(kKeyAuthCrossUser, kDefaultAuthCrossUser);
        accounts_.CrossPass = read(kKeyAuthCrossPass, kDefaultAuthMachinePass);
        accounts_.RecumbentUser = read(kKeyAuthRecumbentUser, kDefaultAuthRecumbentUser);
        accounts_.RecumbentPass = read(kKeyAuthRecumbentPass, kDefaultAuthMachinePass);
        caCertificateFile_ = read(kKeyCaCertificateFile, L"");
    } catch (const std::exception& error) {
        LogWarning(std::string("Server link: settings not read: ") + error.what());
    }
}

void CommunicationCtrl::SetOwnerWindow(WindowHandle window)
{
    OwnerWindow = window;
}

void CommunicationCtrl::SetPrimaryServer(std::wstring address, std::wstring user, std::wstring password)
{
    PrimaryHost = std::move(address);
    PrimaryUser = std::move(user);
    PrimaryPass = std::move(password);
}

void CommunicationCtrl::SetSecondaryServer(std::wstring address, std::wstring user, std::wstring password)
{
    SecondaryHost = std::move(address);
    SecondaryUser = std::move(user);
    SecondaryPass = std::move(password);
}

void CommunicationCtrl::SetExchangeTimeouts(const HttpTimeouts& timeouts)
{
    Thread->SetTimeouts(timeouts);
}

int CommunicationCtrl::ActivityCodeForMachine(std::string_view machineType)
{
    return ::ActivityCodeForMachine(machineType);
}

std::wstring CommunicationCtrl::MachineName(std::string_view machineType)
{
    return ::MachineName(machineType);
}

// ------------------------------------------------------------ requests ---

std::uint64_t CommunicationCtrl::NextTag()
{
    return ++lastTag_;
}

void CommunicationCtrl::IssueGet(int requestId, std::string_view head, std::string_view tail)
{
    RequestId = requestId;
    requestTag_ = NextTag();
    answerPending_ = true;
    Thread->Get(head, tail, requestTag_);
}

void CommunicationCtrl::IssueSend(int requestId, std::string_view head, std::string_view tail,
                                  std::string_view method, std::string_view body)
{
    RequestId = requestId;
    requestTag_ = NextTag();
    answerPending_ = true;
    Thread->Send(head, tail, method, body, requestTag_);
}

void CommunicationCtrl::PostResult(WPARAM code)
{
    if (OwnerWindow != NullWindow)
        PostMessage(OwnerWindow, WM_COMM_RESULT, code, linkIdNumber_);
}

// ------------------------------------------------------- answer frame ---

void CommunicationCtrl::OnServerAnswer(const WindowMessage& message)
{
    if (message.Msg != WM_COMM_RESULT)
        return;
    // Each WM_COMM_RESULT of the thread has its outcome waiting, in order.
    std::optional<ExchangeOutcome> outcome = Thread->TakeOutcome();
    if (!outcome)
        return;  // not posted by this link's thread
    if (!answerPending_ || outcome->Tag != requestTag_) {
        LogInfo("Server link " + WideToUtf8(LinkId) + ": answer to an earlier request dropped");
        return;
    }
    answerPending_ = false;

    if (!outcome->Succeeded) {
        if (DebugOutputEnabled()) {
            for (const DebugMemo memo : {DebugMemo::ServerData, DebugMemo::MachineList}) {
                DebugLine(memo, kConnectFailedLine);
                DebugLine(memo, Answer);
            }
        }
        if (IsStartupRequest(RequestId))
            ReportStartupFailure();
        else
            PostResult(COMM_FAILED);
        return;
    }

    Answer = std::move(outcome->Answer);
    answerStatus_ = outcome->StatusClass;
    try {
        HandleAnswer();
    } catch (const std::exception& error) {
        // Ends the handling of this answer only; later answers are handled
        // as before.
        LogWarning("Server link " + WideToUtf8(LinkId) + ": answer not handled: " + error.what());
    }
}

void CommunicationCtrl::HandleAnswer()
{
    // One step per answer: a step that issues a request changes RequestId,
    // which is not looked at again here.
    switch (RequestId) {
    case REQ_EQUIPMENT_ASLOGGED:
        HandleEquipmentAnswer();
        break;
    case REQ_AVAILABLE_ACTIVITIES:
        HandleAvailableActivitiesAnswer();
        break;
    case REQ_MACHINES:
        HandleMachinesAnswer();
        break;
    default:
        // The card-login and result-upload steps; an id of no step leaves the
        // answer unhandled.
        break;
    }
}

bool CommunicationCtrl::IsStartupRequest(int requestId)
{
    return requestId == REQ_EQUIPMENT_ASLOGGED || requestId == REQ_AVAILABLE_ACTIVITIES || requestId == REQ_MACHINES;
}

// ----------------------------------------------------- start-up chain ---

void CommunicationCtrl::RequestEquipment()
{
    IssueSend(REQ_EQUIPMENT_ASLOGGED, kEquipmentPath, "", "GET", "");
}

void CommunicationCtrl::RequestAvailableActivities()
{
    IssueGet(REQ_AVAILABLE_ACTIVITIES, kAvailableActivitiesPath, "");
}

void CommunicationCtrl::InitSecondaryServer()
{
    if (DebugOutputEnabled())
        DebugLine(DebugMemo::ServerData, L"Initializing second server = " + SecondaryHost);
    secondChainActive_ = true;
    secondChainFailures_ = 0;
    if (Reconnect(LinkServer::Secondary)) {
        UseSecondaryServer = true;
        RequestEquipment();
        return;
    }
    // Without a connection to it the chain could never run: go on without
    // the second server rather than never opening a port.
    LogWarning("Second server \"" + WideToUtf8(SecondaryHost) + "\" cannot be used; going on without it");
    DropSecondServer();
}

void CommunicationCtrl::RestorePrimaryServer()
{
    secondChainActive_ = false;
    if (!UseSecondaryServer)
        return;
    SwitchToPrimaryServer();
    if (UseSecondaryServer) {
        // The link could not be pointed back, but the start-up is over: the
        // primary server is the one in use from now on, whatever this link
        // (about to be deleted) holds.
        LogWarning("Start-up link could not return to the primary server; its tables are made active");
        UseSecondaryServer = false;
        ActiveAvailableActivities = PrimaryAvailableActivities;
        ActiveMachines = PrimaryMachines;
    }
}

void CommunicationCtrl::StartupDebugLine(std::wstring_view label, std::wstring_view message) const
{
    if (!DebugOutputEnabled())
        return;
    std::wstring line(label);
    line += LinkId;
    line += L" thread:";
    line += TimeOfDayText();
    line += message;
    DebugLine(DebugMemo::ServerData, line);
}

void CommunicationCtrl::ReportStartupFailure()
{
    if (secondChainActive_ && UseSecondaryServer && SecondaryServerConfigured) {
        ++secondChainFailures_;
        if (secondChainFailures_ >= SECOND_SERVER_START_ATTEMPTS) {
            LogWarning("Second server \"" + WideToUtf8(SecondaryHost) + "\" failed " +
                       std::to_string(secondChainFailures_) + " times at start-up; going on without it");
            DropSecondServer();
            return;
        }
    }
    PostResult(COMM_FAILED);
}

void CommunicationCtrl::DropSecondServer()
{
    SecondaryServerConfigured = false;
    UseSecondaryServer = false;
    secondChainActive_ = false;
    SwitchToPrimaryServer();
    PostResult(COMM_START_DONE);
}

void CommunicationCtrl::HandleEquipmentAnswer()
{
    int equipmentId = 0;
    bool read = false;
    const bool refused = Answer.find(kRefusedMarker) != std::wstring::npos;
    if (!refused) {
        const auto root = ParseAnswerRoot(Answer);
        read = root && ParseAsloggedEquipment(*root, equipmentId);
    }
    if (read) {
        if (UseSecondaryServer)
            SecondaryEquipmentId = equipmentId;
        else
            PrimaryEquipmentId = equipmentId;
        RequestAvailableActivities();
        return;
    }

    const std::string why = refused ? "refused" : "unreadable";
    if (UseSecondaryServer && SecondaryServerConfigured) {
        LogWarning("Second server equipment record " + why + "; going on without the second server");
        StartupDebugLine(L"", L" IN: Second Server Failed to parse aslogged equip.id!");
        DropSecondServer();
        return;
    }
    LogWarning("Server equipment record " + why);
    StartupDebugLine(L"", L" IN: Failed to parse aslogged equip.id!");
    ReportStartupFailure();
}

void CommunicationCtrl::HandleAvailableActivitiesAnswer()
{
    if (answerStatus_ < kStatusClassOkLow || answerStatus_ > kStatusClassOkHigh) {
        LogWarning("Available activities refused with status class " + std::to_string(answerStatus_));
        if (DebugOutputEnabled()) {
            for (const DebugMemo memo : {DebugMemo::ServerData, DebugMemo::MachineList}) {
                DebugLine(memo, kActivitiesStatusLine);
                DebugLine(memo, Answer);
            }
        }
        ReportStartupFailure();
        return;
    }

    const bool second = UseSecondaryServer && SecondaryServerConfigured;
    const auto root = ParseAnswerRoot(Answer);
    const bool read =
        root && ParseAvailableActivities(*root, second ? SecondaryAvailableActivities : PrimaryAvailableActivities);
    if (!read) {
        LogWarning("Available activities unreadable");
        StartupDebugLine(second ? kSecondLabel : kPrimaryLabel, L" IN: Failed to get Available Activities!");
        ReportStartupFailure();
        return;
    }
    if (second)
        StartupDebugLine(kSecondaryLabel, L" IN: Got the Available Activities!");
    IssueGet(REQ_MACHINES, kMachinesPath, "");
}

void CommunicationCtrl::HandleMachinesAnswer()
{
    const bool second = UseSecondaryServer;
    const auto root = ParseAnswerRoot(Answer);
    const bool read = root && ParseMachines(*root, second ? SecondaryMachines : PrimaryMachines);
    if (read) {
        if (second)
            secondChainActive_ = false;  // loaded: its failures no longer count
        PostResult(COMM_START_DONE);
        if (!second)
            StartupDebugLine(kPrimaryLabel, L" IN: Got the machines!");
        return;
    }
    LogWarning("Machines list unreadable");
    ReportStartupFailure();
    if (!second)
        StartupDebugLine(kPrimaryLabel, L" IN: Failed to Get the machines!");
}

// ---------------------------------------------------- server switching ---

bool CommunicationCtrl::Reconnect(LinkServer target)
{
    const bool second = target == LinkServer::Secondary;
    const bool done = second ? Thread->Reconnect(SecondaryHost, SecondaryUser, SecondaryPass)
                             : Thread->Reconnect(PrimaryHost, PrimaryUser, PrimaryPass);
    connectedServer_ = done ? target : LinkServer::None;
    return done;
}

void CommunicationCtrl::SwitchToSecondaryServer()
{
    if (DebugOutputEnabled())
        DebugLine(DebugMemo::ServerData, L"Changing to secondary server = " + SecondaryHost);
    if (!Reconnect(LinkServer::Secondary))
        return;
    UseSecondaryServer = true;
    ActiveAvailableActivities = SecondaryAvailableActivities;
    ActiveMachines = SecondaryMachines;
}

void CommunicationCtrl::SwitchToPrimaryServer()
{
    if (DebugOutputEnabled())
        DebugLine(DebugMemo::ServerData, L"Changing to primary server = " + PrimaryHost);
    if (!Reconnect(LinkServer::Primary))
        return;
    UseSecondaryServer = false;
    ActiveAvailableActivities = PrimaryAvailableActivities;
    ActiveMachines = PrimaryMachines;
}
