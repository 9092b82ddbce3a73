// The server link's start-up chain (equipment record, available activities,
// machines list, on the primary and then the second server) and the switch
// of a link between the two servers (see Ccommunicationctrl.h).
#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/CcommunicationctrlShared.h"

#include <optional>
#include <string>
#include <string_view>

#include "engine/machine_link/LineDebugOutput.h"
#include "engine/readers/Availableactivitiesparser.h"
#include "engine/readers/DebugOutput.h"
#include "engine/readers/Equipmentsparser.h"
#include "engine/readers/Machinesparser.h"
#include "engine/server/ExchangeFailureText.h"
#include "engine/settings_model/Globals.h"
#include "platform/log/Log.h"
#include "platform/text/Text.h"

using namespace server_link;

namespace {

// Start-up requests.
constexpr const char* kEquipmentPath = "mach-api/equipments/?aslogged=1/";
constexpr const char* kAvailableActivitiesPath = "mach-api/available_activities/";
constexpr const char* kMachinesPath = "mach-api/machines/";

// Labels and texts of the desktop program's debug lines.
constexpr const wchar_t* kPrimaryLabel = L"Primary server: ";
constexpr const wchar_t* kSecondLabel = L"Second server: ";
constexpr const wchar_t* kSecondaryLabel = L"Secondary server: ";
constexpr const wchar_t* kActivitiesStatusLine = L"Error parsing available activities!";

// A server address as lines show it: the host part only, never an account.
std::string Shown(const std::wstring& address)
{
    return AddressForLog(WideToUtf8(address));
}

const char* StartupPath(int requestId)
{
    switch (requestId) {
    case REQ_EQUIPMENT_ASLOGGED:
        return kEquipmentPath;
    case REQ_AVAILABLE_ACTIVITIES:
        return kAvailableActivitiesPath;
    default:
        return kMachinesPath;
    }
}

// What was wrong with a start-up answer its reader could not take: JSON of
// another shape, or a text the parser refused (`why` says why).
void DescribeUnread(FailedExchange& failure, bool parsed, const std::string& why, const std::wstring& answer)
{
    if (parsed) {
        failure.Problem = AnswerProblem::Unexpected;
        return;
    }
    failure.Problem = UnreadableAnswer(WideToUtf8(answer));
    if (failure.Problem == AnswerProblem::NotJson)
        failure.Detail = why;
}

// Which failure of one request a line is about: a repeat of the same one
// is limited, another one is logged at once.
std::string FailureKind(const FailedExchange& failure)
{
    return std::to_string(failure.Status) + "/" + std::to_string(static_cast<int>(failure.Failure)) + "/" +
           std::to_string(static_cast<int>(failure.Problem));
}

std::string FailureSubject(const FailedExchange& failure)
{
    return std::string(failure.SecondServer ? "2 " : "1 ") + failure.Server + " " + failure.Request;
}

}  // namespace

bool CommunicationCtrl::IsStartupRequest(int requestId)
{
    return requestId == REQ_EQUIPMENT_ASLOGGED || requestId == REQ_AVAILABLE_ACTIVITIES || requestId == REQ_MACHINES;
}

// ----------------------------------------------------- start-up chain ---

void CommunicationCtrl::RequestEquipment()
{
    // The chain is asked again every second while it fails: its own lines
    // say why, with repeats limited.
    Thread->SetFailuresLogged(false);
    IssueSend(REQ_EQUIPMENT_ASLOGGED, kEquipmentPath, "", "GET", "");
}

void CommunicationCtrl::RequestAvailableActivities()
{
    IssueGet(REQ_AVAILABLE_ACTIVITIES, kAvailableActivitiesPath, "");
}

void CommunicationCtrl::InitSecondaryServer()
{
    if (DebugOutputEnabled())
        DebugLine(DebugMemo::ServerData, L"Initializing second server = " + Utf8ToWide(Shown(SecondaryHost)));
    secondChainActive_ = true;
    secondChainFailures_ = 0;
    if (Reconnect(LinkServer::Secondary)) {
        UseSecondaryServer = true;
        RequestEquipment();
        return;
    }
    // Without a connection to it the chain could never run: go on without
    // the second server rather than never opening a port.
    LogWarning("Second server \"" + Shown(SecondaryHost) + "\" cannot be used; going on without it");
    DropSecondServer(false);
}

void CommunicationCtrl::LoadSecondServerInBackground()
{
    // The machine links use the process-wide server in use and its tables
    // meanwhile: this chain leaves both alone and loads only the second
    // server's own tables.
    background_ = true;
    secondChainActive_ = true;
    if (!Reconnect(LinkServer::Secondary)) {
        PostResult(COMM_FAILED);
        return;
    }
    RequestEquipment();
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
        SetServerInUse(false);
    }
}

void CommunicationCtrl::StartupDebugLine(std::wstring_view label, std::wstring_view message) const
{
    if (!DebugOutputEnabled())
        return;
    std::wstring line(label);
    line += LinkId;
    line += L" thread:";
    line += DebugTimeText();
    line += message;
    DebugLine(DebugMemo::ServerData, line);
}

bool CommunicationCtrl::LoadingSecondServer() const
{
    return secondChainActive_ && OnSecondServer();
}

void CommunicationCtrl::ReportStartupFailure()
{
    if (LoadingSecondServer() && !background_) {
        ++secondChainFailures_;
        if (secondChainFailures_ >= SECOND_SERVER_START_ATTEMPTS) {
            LogWarning("Second server \"" + Shown(SecondaryHost) + "\" failed " +
                       std::to_string(secondChainFailures_) +
                       " times at start-up; going on without it and trying it again in the background");
            DropSecondServer(true);
            return;
        }
    }
    PostResult(COMM_FAILED);
}

void CommunicationCtrl::DropSecondServer(bool tryAgainLater)
{
    SecondaryServerConfigured = false;
    secondChainActive_ = false;
    if (!background_) {
        UseSecondaryServer = false;
        SwitchToPrimaryServer();
        // A server that did not answer may answer later; one that refused
        // the record stays dropped.
        if (tryAgainLater)
            SecondServerRetry::Begin();
    }
    PostResult(COMM_START_DONE);
}

void CommunicationCtrl::RestoreServerInUse()
{
    // The readers made the table just loaded the active one.
    if (background_)
        SetServerInUse(UseSecondaryServer);
}

FailedExchange CommunicationCtrl::StartupFailure(long status) const
{
    FailedExchange failure;
    failure.SecondServer = secondChainActive_ || OnSecondServer();
    failure.Server = WideToUtf8(failure.SecondServer ? SecondaryHost : PrimaryHost);
    failure.Request = StepName(RequestId);
    failure.Method = "GET";
    failure.Path = StartupPath(RequestId);
    failure.Status = status;
    return failure;
}

std::string CommunicationCtrl::LastStartupFailure() const
{
    std::scoped_lock lock(lastStartupFailureLock_);
    return lastStartupFailure_;
}

void CommunicationCtrl::LogStartupFailure(const FailedExchange& failure)
{
    {
        std::scoped_lock lock(lastStartupFailureLock_);
        lastStartupFailure_ = FailedExchangeText(failure);
    }
    const std::optional<std::string> line = startupFailures_[FailureSubject(failure)].Failed(
        FailureKind(failure), FailedExchangeText(failure), RepeatedFailureLog::Clock::now());
    if (line)
        LogWarning(*line);
}

void CommunicationCtrl::StartupStepWorked()
{
    const FailedExchange step = StartupFailure(0);
    const auto failing = startupFailures_.find(FailureSubject(step));
    if (failing == startupFailures_.end())
        return;
    if (const std::optional<std::string> line =
            failing->second.Succeeded(ExchangeSubjectText(step) + " answered again", RepeatedFailureLog::Clock::now()))
        LogInfo(*line);
}

void CommunicationCtrl::HandleStartupOutcome(ExchangeOutcome outcome)
{
    if (!WhyNotAnAnswer(outcome)) {
        HandleAnswerOf(std::move(outcome));
        return;
    }
    FailedExchange failure = StartupFailure(outcome.AnswerStatus);
    failure.Failure = outcome.Failure;
    failure.Reason = outcome.Reason;
    failure.Location = outcome.Location;
    if (outcome.AnswerStatus != 0 && outcome.Failure == HttpFailure::None && IsSuccessStatus(outcome.AnswerStatus))
        failure.Problem = AnswerProblem::NoBody;
    LogStartupFailure(failure);
    FailExchange();
}

void CommunicationCtrl::HandleEquipmentAnswer()
{
    int equipmentId = 0;
    bool read = false;
    const bool refused = Answer.find(kRefusedMarker) != std::wstring::npos;
    bool parsed = false;
    std::string why;
    if (!refused) {
        const auto root = ParseAnswerRoot(Answer, &why);
        parsed = root.has_value();
        read = parsed && ParseAsloggedEquipment(*root, equipmentId);
    }
    if (read) {
        StartupStepWorked();
        if (LoadingSecondServer())
            SecondaryEquipmentId = equipmentId;
        else
            PrimaryEquipmentId = equipmentId;
        RequestAvailableActivities();
        return;
    }

    FailedExchange failure = StartupFailure(answerStatusCode_);
    if (refused)
        failure.Problem = AnswerProblem::Refused;
    else
        DescribeUnread(failure, parsed, why, Answer);
    if (LoadingSecondServer()) {
        LogWarning(FailedExchangeText(failure) + "; going on without the second server");
        StartupDebugLine(L"", L" IN: Second Server Failed to parse aslogged equip.id!");
        DropSecondServer(false);
        return;
    }
    LogStartupFailure(failure);
    StartupDebugLine(L"", L" IN: Failed to parse aslogged equip.id!");
    ReportStartupFailure();
}

void CommunicationCtrl::HandleAvailableActivitiesAnswer()
{
    if (answerStatus_ < kStatusClassOkLow || answerStatus_ > kStatusClassOkHigh) {
        LogStartupFailure(StartupFailure(answerStatusCode_));
        if (DebugOutputEnabled()) {
            for (const DebugMemo memo : {DebugMemo::ServerData, DebugMemo::MachineList}) {
                DebugLine(memo, kActivitiesStatusLine);
                DebugLine(memo, Answer);
            }
        }
        ReportStartupFailure();
        return;
    }

    const bool second = LoadingSecondServer();
    // The reader also writes the cache of the server in use, which in the
    // background is not the one loaded.
    std::optional<AvailableActivityTable> primaryKept;
    if (background_)
        primaryKept = PrimaryAvailableActivities;
    std::string why;
    const auto root = ParseAnswerRoot(Answer, &why);
    const bool read =
        root && ParseAvailableActivities(*root, second ? SecondaryAvailableActivities : PrimaryAvailableActivities);
    if (primaryKept)
        PrimaryAvailableActivities = std::move(*primaryKept);
    RestoreServerInUse();
    if (!read) {
        FailedExchange failure = StartupFailure(answerStatusCode_);
        DescribeUnread(failure, root.has_value(), why, Answer);
        LogStartupFailure(failure);
        StartupDebugLine(second ? kSecondLabel : kPrimaryLabel, L" IN: Failed to get Available Activities!");
        ReportStartupFailure();
        return;
    }
    StartupStepWorked();
    if (second)
        StartupDebugLine(kSecondaryLabel, L" IN: Got the Available Activities!");
    IssueGet(REQ_MACHINES, kMachinesPath, "");
}

void CommunicationCtrl::HandleMachinesAnswer()
{
    const bool second = LoadingSecondServer();
    std::string why;
    const auto root = ParseAnswerRoot(Answer, &why);
    const bool read = root && ParseMachines(*root, second ? SecondaryMachines : PrimaryMachines);
    RestoreServerInUse();
    if (read) {
        StartupStepWorked();
        if (second)
            secondChainActive_ = false;  // loaded: its failures no longer count
        if (background_) {
            // From now on card logins ask it again.
            SecondaryServerConfigured = true;
            LogInfo("Second server \"" + Shown(SecondaryHost) + "\" answers again and is used from now on");
        }
        PostResult(COMM_START_DONE);
        if (!second)
            StartupDebugLine(kPrimaryLabel, L" IN: Got the machines!");
        return;
    }
    FailedExchange failure = StartupFailure(answerStatusCode_);
    DescribeUnread(failure, root.has_value(), why, Answer);
    LogStartupFailure(failure);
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
        DebugLine(DebugMemo::ServerData, L"Changing to secondary server = " + Utf8ToWide(Shown(SecondaryHost)));
    if (!Reconnect(LinkServer::Secondary))
        return;
    SetServerInUse(true);
}

void CommunicationCtrl::SwitchToPrimaryServer()
{
    if (DebugOutputEnabled())
        DebugLine(DebugMemo::ServerData, L"Changing to primary server = " + Utf8ToWide(Shown(PrimaryHost)));
    if (!Reconnect(LinkServer::Primary))
        return;
    SetServerInUse(false);
}

void CommunicationCtrl::SetServerInUse(bool second)
{
    UseSecondaryServer = second;
    ActiveAvailableActivities = second ? SecondaryAvailableActivities : PrimaryAvailableActivities;
    ActiveMachines = second ? SecondaryMachines : PrimaryMachines;
}

void CommunicationCtrl::UseServerOfThisLink()
{
    // Several machine links share the process-wide server in use and its
    // tables; the step of a login reads the tables of the server that knew
    // its member, whatever another link switched to meanwhile.
    if (connectedServer_ == LinkServer::None || UseSecondaryServer == OnSecondServer())
        return;
    SetServerInUse(OnSecondServer());
}
