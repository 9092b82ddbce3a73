// The server link: construction, answer dispatch, result codes, the start-up
// chain, the server switch, the card login, the reply queue and persons list,
// and the result upload (see the header).
#include "engine/server/Ccommunicationctrl.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/machine_link/LineDebugOutput.h"
#include "engine/machine_link/LoginReply.h"
#include "engine/machine_link/LoginState.h"
#include "engine/machine_link/ResultFrame.h"
#include "engine/machine_link/Serialdataparser.h"
#include "engine/readers/Availableactivitiesparser.h"
#include "engine/readers/CardMatch.h"
#include "engine/readers/DebugOutput.h"
#include "engine/readers/Equipmentsparser.h"
#include "engine/readers/Machinesparser.h"
#include "engine/readers/Personparser.h"
#include "engine/readers/Trainingprogramparser.h"
#include "engine/readers/Visitparser.h"
#include "engine/server/Ceventctrl.h"
#include "engine/server/Machinetypes.h"
#include "engine/settings_model/ActivityBodies.h"
#include "engine/settings_model/Globals.h"
#include "engine/settings_model/Settings.h"
#include "engine/settings_model/VisitBodies.h"
#include "platform/datetime/DateTime.h"
#include "platform/http/Http.h"
#include "platform/inifile/IniFile.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"
#include "platform/sync/Sync.h"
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

// Card-login and result-upload requests (path heads; ids and card numbers
// follow percent-encoded).
constexpr const char* kUserByShortCardPath = "mach-api/users/?shortcardrfid=";
constexpr const char* kUserByCardPath = "mach-api/users/?cardrfid=";
constexpr const char* kTrainingsPath = "mach-api/trainings/?userid=";
constexpr const char* kTrainingsForToday = "&fortoday";
constexpr const char* kLastVisitPath = "mach-api/visits/?userid=";
constexpr const char* kLastVisitOnly = "&last=1";
constexpr const char* kVisitsPath = "mach-api/visits/";
constexpr const char* kVisitActivitiesPath = "mach-api/visits_activities/";
constexpr const char* kPathEnd = "/";
constexpr const char* kMethodPost = "POST";
constexpr const char* kMethodPut = "PUT";

// A last-visit answer shorter than this holds no visit.
constexpr std::size_t kShortestVisitAnswer = 5;

// The link's refusal frame: the stored login frame's address, field(s) and
// card, then the refusal code and fillers, and the places of the checksum and
// CR that the port's sender fills in.
constexpr std::size_t kRefusalMinLoginShort = 14;
constexpr std::size_t kRefusalMinLoginLong = 8;
constexpr std::size_t kRefusalHeadCardWidthShort = 10;  // field and card, 4-13
constexpr std::string_view kRefusalCode = "02";
constexpr std::string_view kRefusalFiller = "00";
constexpr std::string_view kRefusalPlaceholders = "00\r";

// Answers to a result upload: a 2xx took it; these are worth another try;
// any other status is a refusal that another try would not change.
constexpr long kHttpRequestTimeout = 408;
constexpr long kHttpTooManyRequests = 429;
constexpr long kHttpServerErrorLow = 500;
constexpr long kHttpServerErrorHigh = 599;

constexpr std::uint64_t kMsPerSecond = 1000;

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

bool IsSuccessStatus(long code)
{
    return code >= kStatusClassOkLow && code <= kStatusClassOkHigh;
}

bool IsWorthRetrying(long code)
{
    return code == kHttpRequestTimeout || code == kHttpTooManyRequests ||
           (code >= kHttpServerErrorLow && code <= kHttpServerErrorHigh);
}

std::string LowerAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string IdPath(int id)
{
    return PercentEncode(std::to_string(id)) + kPathEnd;
}

// The card number of a member's logged card; none without one.
const std::string* LoggedCardNumber(const webPerson& person)
{
    const WebCard* card = person.FindLoggedCard();
    return card ? &card->rfid_number : nullptr;
}

bool HasCard(const webPerson& person, const std::string& card)
{
    const std::string* number = LoggedCardNumber(person);
    return number != nullptr && CardNumbersMatch(*number, card);
}

// The pause before the next attempt after `failures` failed ones: doubling
// from the first pause, never longer than the longest.
std::uint32_t PauseAfter(int failures, const UploadRetryPolicy& policy)
{
    std::uint64_t pause = policy.FirstPauseMs;
    for (int i = 1; i < failures && pause < policy.LongestPauseMs; ++i)
        pause *= 2;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(pause, policy.LongestPauseMs));
}

}  // namespace

CommunicationCtrl::CommunicationCtrl(std::wstring id, std::string port)
    : LinkId(std::move(id)),
      Port(std::move(port)),
      linkIdNumber_(HexIdNumber(LinkId)),
      monotonicMs_([] { return TickCountMs(); })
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
    retryTimer_.reset();
    for (const PendingUpload& upload : uploads_)
        LogError("Result of " + upload.What + " not delivered: its server link is closed");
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

void CommunicationCtrl::SetMonotonicClock(MonotonicClockMs clock)
{
    monotonicMs_ = clock ? std::move(clock) : MonotonicClockMs([] { return TickCountMs(); });
}

int CommunicationCtrl::ActivityCodeForMachine(std::string_view machineType)
{
    return ::ActivityCodeForMachine(machineType);
}

std::wstring CommunicationCtrl::MachineName(std::string_view machineType)
{
    return ::MachineName(machineType);
}

std::wstring CommunicationCtrl::PersonDisplayName(const webPerson& person)
{
    return person.last_name + L" " + person.first_name;
}

// ------------------------------------------------------------ requests ---

std::uint64_t CommunicationCtrl::NextTag()
{
    return ++lastTag_;
}

void CommunicationCtrl::IssueGet(int requestId, std::string_view head, std::string_view tail)
{
    // An upload whose exchange another request replaces stays queued and is
    // sent again (its PUTs may be repeated safely).
    uploadInFlight_.reset();
    RequestId = requestId;
    requestTag_ = NextTag();
    answerPending_ = true;
    Thread->Get(head, tail, requestTag_);
}

void CommunicationCtrl::IssueSend(int requestId, std::string_view head, std::string_view tail,
                                  std::string_view method, std::string_view body)
{
    uploadInFlight_.reset();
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
    if (message.Msg == WM_COMM_RETRY) {
        RunQueuedWork();
        return;
    }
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
    answerStatusCode_ = outcome->AnswerStatus;

    if (!outcome->Succeeded) {
        // An upload step answered with a 2xx but no body was taken all the
        // same; any other answer without a body is judged by its status.
        const bool upload = IsUploadRequest(RequestId);
        if (upload && IsSuccessStatus(outcome->AnswerStatus)) {
            HandleUploadAnswer(outcome->AnswerStatus);
            RunQueuedWork();
            return;
        }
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
        if (upload) {
            if (outcome->AnswerStatus != 0)
                HandleUploadAnswer(outcome->AnswerStatus);
            else if (const UploadIterator failed = InFlightUpload(); failed != uploads_.end())
                UploadAttemptFailed(failed, "exchange failed");
            uploadInFlight_.reset();
        }
        RunQueuedWork();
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
    RunQueuedWork();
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
    case REQ_USER_BY_CARD:
        UseServerOfThisLink();
        HandleMemberAnswer();
        break;
    case REQ_TRAININGS_TODAY:
        UseServerOfThisLink();
        HandleTrainingsAnswer();
        break;
    case REQ_LAST_VISIT:
        UseServerOfThisLink();
        HandleLastVisitAnswer();
        break;
    case REQ_VISIT_CREATE:
        UseServerOfThisLink();
        HandleVisitCreateAnswer();
        break;
    case REQ_VISIT_CLOSE:
        UseServerOfThisLink();
        HandleVisitCloseAnswer();
        break;
    case REQ_RESULT_ACTIVITY:
    case REQ_RESULT_VISIT_UPDATE:
        HandleUploadAnswer(answerStatusCode_);
        break;
    default:
        // REQ_STALE_VISIT_CLOSE: the login ended when it was sent. An id of
        // no step leaves the answer unhandled.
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
    SetServerInUse(true);
}

void CommunicationCtrl::SwitchToPrimaryServer()
{
    if (DebugOutputEnabled())
        DebugLine(DebugMemo::ServerData, L"Changing to primary server = " + PrimaryHost);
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

// ----------------------------------------------------------- card login ---

void CommunicationCtrl::LoginByCard(const std::string& card, const MachineFrame& loginFrame,
                                    const std::string& machineType, std::string& reply)
{
    {
        std::scoped_lock lock(Lock);
        // The first listed member of this card decides; any further one of
        // the card (there is none while AddPerson keeps one per card) goes.
        bool decided = false;
        for (auto entry = Persons.begin(); entry != Persons.end();) {
            if (!HasCard(*entry->Member, card)) {
                ++entry;
                continue;
            }
            if (!decided) {
                decided = true;
                const auto age = static_cast<std::int64_t>(monotonicMs_() - entry->ReadAtMs);
                const auto wholeSeconds = std::llabs(age) / static_cast<std::int64_t>(kMsPerSecond);
                if (entry->Member->login_frame == loginFrame.text && wholeSeconds <= CACHED_REPLY_SECONDS) {
                    // Answered here: a login still asking the server keeps
                    // its own card and frame.
                    reply = entry->Member->last_reply;
                    if (DebugOutputEnabled())
                        DebugLine(DebugMemo::ServerData, LinkId + L" thread:" + TimeOfDayText() + L" Data already found!");
                    return;
                }
            }
            entry = Persons.erase(entry);
        }
        Card = card;
        Frame = loginFrame.text;
        frameProtocol_ = loginFrame.protocol_version;
        MachineType = machineType;
    }
    if (UploadOrCloseInFlight()) {
        // Its request would replace the upload's in the thread's one slot:
        // the login starts as soon as that answer is handled.
        loginDeferred_ = true;
        return;
    }
    StartMemberRequest();
}

void CommunicationCtrl::StartMemberRequest()
{
    secondServerTried_ = false;
    // Every login asks the primary server first, whichever server this link
    // was left on by an earlier login or upload.
    if (connectedServer_ != LinkServer::Primary)
        SwitchToPrimaryServer();
    IssueGet(REQ_USER_BY_CARD, kUserByShortCardPath, PercentEncode(Card));
}

void CommunicationCtrl::HandleMemberAnswer()
{
    if (Answer.empty()) {
        PostResult(COMM_FAILED);
        return;
    }
    const auto root = ParseAnswerRoot(Answer);
    if (!root) {
        LogWarning("Server link " + WideToUtf8(LinkId) + ": member answer for card " + Card +
                   " is no JSON; the login ends without an answer");
        return;
    }
    if (ParsePerson(Person, Card, Frame, *root)) {
        personReadAtMs_ = monotonicMs_();
        // The machine fields by the protocol the login frame was read under,
        // not by what the process-wide version says now.
        Person->machine_family = 0;
        Person->SetLoginFrame(Frame, frameProtocol_);
        if (const std::string* number = LoggedCardNumber(*Person)) {
            QueueLoginEvent(EVENT_TYPE_SYSTEM, EVENT_LEVEL_INFO,
                            PersonDisplayName(*Person) + L" logged in, card: " + Utf8ToWide(*number) +
                                L", machine: " + MachineName(Person->machine_type));
        }
        IssueGet(REQ_TRAININGS_TODAY, kTrainingsPath, PercentEncode(std::to_string(Person->id)) + kTrainingsForToday);
        return;
    }
    // Not known: the second server is asked once per login.
    if (!secondServerTried_ && SecondaryServerConfigured) {
        secondServerTried_ = true;
        SwitchToSecondaryServer();
        IssueGet(REQ_USER_BY_CARD, kUserByCardPath, PercentEncode(Card));
        return;
    }
    if (connectedServer_ != LinkServer::Primary)
        SwitchToPrimaryServer();
    if (QueueRefusal()) {
        QueueLoginEvent(EVENT_TYPE_SYSTEM, EVENT_LEVEL_WARNING,
                        L"unidentfied, card: " + Utf8ToWide(Card) + L", machine: " + MachineName(MachineType));
    }
}

std::optional<JsonNode> CommunicationCtrl::LoginStepRoot(std::string_view what) const
{
    if (!Person)
        return std::nullopt;  // the login has ended
    auto root = ParseAnswerRoot(Answer);
    if (!root) {
        LogWarning("Server link " + WideToUtf8(LinkId) + ": " + std::string(what) + " answer for member " +
                   std::to_string(Person->id) + " is no JSON; the login ends without an answer");
    }
    return root;
}

void CommunicationCtrl::HandleTrainingsAnswer()
{
    const auto root = LoginStepRoot("programme");
    if (!root)
        return;
    if (!ParseTrainingPrograms(Person.get(), *root)) {
        QueueRefusal();
        return;
    }
    if (!Person->current_program) {
        // A visit of the member may still hold an exercise for this machine;
        // no new visit can be opened for it.
        LogInfo("Member " + std::to_string(Person->id) + " has no current training programme today");
    }
    IssueGet(REQ_LAST_VISIT, kLastVisitPath, PercentEncode(std::to_string(Person->id)) + kLastVisitOnly);
}

void CommunicationCtrl::HandleLastVisitAnswer()
{
    const auto root = LoginStepRoot("last-visit");
    if (!root)
        return;
    DebugLine(DebugMemo::ServerData, L"parsing last visit!");

    // A short answer, or an empty array however padded, holds no visit.
    if (Answer.size() < kShortestVisitAnswer || ChildCount(*root) == 0) {
        if (Person->HasProgramForMachine()) {
            if (SendVisitCreate())
                DebugLine(DebugMemo::ServerData, L"Error parsing last visit! No visit to parse! Creating new visit");
        } else {
            QueueRefusal();
            DebugLine(DebugMemo::ServerData, L"No exercise for this machine in training program!");
        }
        return;
    }
    if (!ParseVisit(ChildAt(*root, 0), false, *Person)) {
        if (SendVisitCreate())
            DebugLine(DebugMemo::ServerData, L"Error parsing last visit!");
        return;
    }

    switch (GetLoginState(*Person, ActivityCodeForMachine(Person->machine_type), Now())) {
    case kLoginStateStartable:
        ReplyStep(ReplyCaller::StartableVisit);
        break;
    case kLoginStateOpenVisit:
        SendVisitCreate();
        break;
    case kLoginStateCloseVisit:
        SendVisitClose(REQ_VISIT_CLOSE);
        break;
    case kLoginStateNothingHere:
        ReplyStep(ReplyCaller::NothingHere);
        break;
    case kLoginStateOldNothing:
    default:
        SendVisitClose(REQ_STALE_VISIT_CLOSE);
        Person.reset();
        PostResult(COMM_VISIT_CLOSED);
        break;
    }
}

bool CommunicationCtrl::SendVisitCreate()
{
    const std::wstring body = BuildVisitStartJson(*Person);
    if (body.empty()) {
        // Never an empty body: without a programme no visit can be opened.
        LogWarning("Member " + std::to_string(Person->id) +
                   " has no current training programme: no visit is opened and the login is refused");
        QueueRefusal();
        return false;
    }
    IssueSend(REQ_VISIT_CREATE, kVisitsPath, "", kMethodPost, WideToUtf8(body));
    return true;
}

void CommunicationCtrl::SendVisitClose(int requestId)
{
    if (!Person->current_visit)
        return;  // the login states that close a visit have one
    const webVisit& visit = *Person->current_visit;
    IssueSend(requestId, kVisitsPath, IdPath(visit.id), kMethodPut, WideToUtf8(BuildVisitEndJson(visit)));
}

void CommunicationCtrl::HandleVisitCloseAnswer()
{
    // Whatever the server said, the member gets a new visit on the current
    // programme.
    if (Person)
        SendVisitCreate();
}

void CommunicationCtrl::HandleVisitCreateAnswer()
{
    const auto root = LoginStepRoot("new-visit");
    if (!root)
        return;
    DebugLine(DebugMemo::ServerData, L"parsing new visit!");
    if (!ParseVisit(*root, true, *Person)) {
        PostResult(COMM_FAILED);
        DebugLine(DebugMemo::ServerData, L"Error parsing new visit!");
        return;
    }
    ReplyStep(ReplyCaller::NewVisit);
}

void CommunicationCtrl::ReplyStep(ReplyCaller caller)
{
    const std::optional<LoginReplyFrame> built = BuildLoginReply(*Person, frameProtocol_, Now());
    if (!built) {
        LogError("Server link " + WideToUtf8(LinkId) + ": no login reply can be built for card " + Card +
                 "; the login is refused");
        QueueRefusal();
        return;
    }
    const bool added = PushMachineReply(built->frame);
    const auto listCopy = [this] {
        AddListedPerson(PersonEntry{std::make_unique<webPerson>(*Person), personReadAtMs_,
                                    OnSecondServer() ? LinkServer::Secondary : LinkServer::Primary});
    };

    switch (caller) {
    case ReplyCaller::StartableVisit:
        PostResult(COMM_REPLY_QUEUED);
        if (added && built->is_reply) {
            listCopy();
            Person.reset();
        }
        break;
    case ReplyCaller::NothingHere:
        if (added) {
            listCopy();
            PostResult(COMM_REPLY_QUEUED);
        }
        if (!built->is_reply) {
            if (const std::string* number = LoggedCardNumber(*Person)) {
                QueueLoginEvent(EVENT_TYPE_NO_EXERCISES, EVENT_LEVEL_INFO,
                                PersonDisplayName(*Person) + L" no exercises for this machine, card: " +
                                    Utf8ToWide(*number) + L", machine: " + MachineName(Person->machine_type));
            }
        }
        Person.reset();
        break;
    case ReplyCaller::NewVisit:
        if (added) {
            PostResult(COMM_REPLY_QUEUED);
            if (built->is_reply) {
                listCopy();
                Person.reset();
            }
        }
        break;
    }
}

bool CommunicationCtrl::QueueRefusal()
{
    const std::optional<std::string> refusal = BuildRefusalFrame();
    if (!refusal) {
        LogError("Server link " + WideToUtf8(LinkId) + ": login frame too short for a refusal; card " + Card +
                 " gets no answer");
        return false;
    }
    PushMachineReply(*refusal);
    PostResult(COMM_ERROR_REPLY_QUEUED);
    return true;
}

void CommunicationCtrl::QueueLoginEvent(int eventType, int eventLevel, const std::wstring& description) const
{
    // To the server that knew (or did not know) the member, with its
    // equipment id; nothing while that id is not known.
    QueueEquipmentEvent(eventType, eventLevel, description, OnSecondServer());
}

std::optional<std::string> CommunicationCtrl::BuildRefusalFrame() const
{
    const std::string_view login = FrameBody(Frame);
    std::string refusal;
    refusal += frame::kFrameStart;
    if (IsLongHeadProtocol(frameProtocol_)) {
        if (login.size() < kRefusalMinLoginLong)
            return std::nullopt;
        refusal += login.substr(frame::kAddressPos, frame::kFieldWidth);
        refusal += frame::kRefusalLetter;
        refusal += login.substr(frame::kHeadField2Pos, frame::kFieldWidth);
        refusal += login.substr(frame::kCardPosLong, frame::kCardWidthLong);  // fewer when the frame is shorter
        refusal += kRefusalFiller;
        refusal += kRefusalCode;
    } else {
        if (login.size() < kRefusalMinLoginShort)
            return std::nullopt;
        refusal += login.substr(frame::kAddressPos, frame::kFieldWidth);
        refusal += frame::kRefusalLetter;
        refusal += login.substr(frame::kHeadFieldPos, kRefusalHeadCardWidthShort);
        refusal += kRefusalCode;
    }
    refusal += kRefusalFiller;
    refusal += kRefusalPlaceholders;
    return refusal;
}

// ------------------------------------------ reply queue and persons list ---

bool CommunicationCtrl::PushMachineReply(const std::string& frame)
{
    std::scoped_lock lock(Lock);
    if (std::find(Replies.begin(), Replies.end(), frame) != Replies.end())
        return false;
    Replies.push_back(frame);
    WriteReplyCount();
    return true;
}

std::string CommunicationCtrl::PopMachineReply()
{
    std::scoped_lock lock(Lock);
    std::string frame;
    if (!Replies.empty()) {
        frame = std::move(Replies.front());
        Replies.pop_front();
    }
    WriteReplyCount();
    return frame;
}

void CommunicationCtrl::WriteReplyCount() const
{
    if (LineDebugEnabled())
        LineDebug(LineDebugTarget::CallsWaiting, std::to_wstring(Replies.size()));
}

void CommunicationCtrl::AddPerson(std::unique_ptr<webPerson> person)
{
    if (!person)
        return;
    AddListedPerson(PersonEntry{std::move(person), monotonicMs_(),
                                OnSecondServer() ? LinkServer::Secondary : LinkServer::Primary});
}

void CommunicationCtrl::AddListedPerson(PersonEntry entry)
{
    std::scoped_lock lock(Lock);
    // One listed member per card; a member without a logged card matches no one.
    if (const std::string* number = LoggedCardNumber(*entry.Member)) {
        const auto same = std::find_if(Persons.begin(), Persons.end(),
                                       [number](const PersonEntry& listed) { return HasCard(*listed.Member, *number); });
        if (same != Persons.end())
            Persons.erase(same);
    }
    Persons.push_back(std::move(entry));
}

std::size_t CommunicationCtrl::ReplyCount() const
{
    std::scoped_lock lock(Lock);
    return Replies.size();
}

std::size_t CommunicationCtrl::PersonCount() const
{
    std::scoped_lock lock(Lock);
    return Persons.size();
}

const webPerson* CommunicationCtrl::ListedPerson(std::size_t index) const
{
    std::scoped_lock lock(Lock);
    return index < Persons.size() ? Persons[index].Member.get() : nullptr;
}

// -------------------------------------------------------- result upload ---

bool CommunicationCtrl::UploadResult(const MachineFrame& resultFrame)
{
    const std::string card = LowerAscii(FrameCardNumber(resultFrame.text, resultFrame.protocol_version));
    const std::string_view body = FrameBody(resultFrame.text);
    const std::size_t typePos = MachineTypePos(resultFrame.protocol_version);
    const std::string machineType =
        body.size() >= typePos + frame::kFieldWidth ? std::string(body.substr(typePos, frame::kFieldWidth)) : "";
    const std::string where = "card " + card + " at machine " + WideToUtf8(LinkId);

    LinkServer server = LinkServer::Primary;
    {
        std::scoped_lock lock(Lock);
        const auto match = std::find_if(Persons.begin(), Persons.end(),
                                        [&card](const PersonEntry& listed) { return HasCard(*listed.Member, card); });
        if (match == Persons.end()) {
            LogWarning("Result of " + where + " dropped: no member logged in there with that card");
            return true;
        }
        webPerson& member = *match->Member;
        const ResultDecoding decoding = HandleResultReply(member, resultFrame.text, resultFrame.protocol_version);
        if (LineDebugEnabled()) {
            for (const std::string& line : decoding.report)
                LineDebug(LineDebugTarget::SerialMemo, DebugTimeText() + L" OUT: " + Utf8ToWide(line));
        }
        if (decoding.outcome == ResultFrameOutcome::Unreadable) {
            // The member stays listed: nothing of the frame was applied.
            LogWarning("Result of " + where + " dropped: the frame cannot be read (" + decoding.error + ")");
            return false;
        }
        const int visitId = member.current_visit ? member.current_visit->id : 0;
        const std::string what = where + ", visit activity " + std::to_string(member.activity_sent) + " of visit " +
                                 std::to_string(visitId);
        if (decoding.outcome == ResultFrameOutcome::NothingToUpload) {
            LogWarning("Result of " + what + " dropped: no data points, or the visit holds no such activity");
            Persons.erase(match);
            return true;
        }

        PendingUpload upload;
        upload.Id = ++lastUploadId_;
        upload.What = what;
        upload.Server = match->Server;
        upload.ActivityPath = IdPath(member.activity_sent);
        upload.ActivityBody = WideToUtf8(BuildActivityJson(member, machineType));
        if (upload.ActivityBody.empty()) {
            // Never an empty body.
            LogError("Result of " + what + " dropped: no result body for machine type " + machineType);
            Persons.erase(match);
            return true;
        }
        // The decoded activity counts with its new status.
        if (member.current_visit && AllActivitiesDone(*member.current_visit)) {
            upload.VisitFollows = true;
            upload.VisitPath = IdPath(member.current_visit->id);
            upload.VisitBody = WideToUtf8(BuildVisitEndJson(*member.current_visit));
        }
        upload.DueAtMs = TickCountMs();
        server = upload.Server;
        uploads_.push_back(std::move(upload));
        Persons.erase(match);
    }

    const bool second = server == LinkServer::Secondary;
    if (EquipmentIdOf(second) > 0)
        EquipmentEventCtrl::Instance().SendExerciseEnded(MachineName(machineType) + L" Port:" + Utf8ToWide(Port), second);
    RunQueuedWork();
    return true;
}

void CommunicationCtrl::RetryUploadsNow()
{
    const std::uint64_t now = TickCountMs();
    for (PendingUpload& upload : uploads_)
        upload.DueAtMs = std::min(upload.DueAtMs, now);
    RunQueuedWork();
}

void CommunicationCtrl::RunQueuedWork()
{
    if (answerPending_)
        return;
    if (loginDeferred_) {
        loginDeferred_ = false;
        StartMemberRequest();
        return;
    }
    for (;;) {
        const std::uint64_t now = TickCountMs();
        const auto due = std::find_if(uploads_.begin(), uploads_.end(),
                                      [now](const PendingUpload& upload) { return upload.DueAtMs <= now; });
        if (due == uploads_.end())
            break;
        // To the server that knew the member, whichever this link points at.
        if (connectedServer_ != due->Server && !Reconnect(due->Server)) {
            UploadAttemptFailed(due, "no connection to its server");
            continue;
        }
        if (due->ActivityTaken)
            PutVisit(*due);
        else
            SendActivity(*due);
        uploadInFlight_ = due->Id;
        return;
    }
    if (uploads_.empty())
        return;
    const std::uint64_t now = TickCountMs();
    std::uint64_t next = uploads_.front().DueAtMs;
    for (const PendingUpload& upload : uploads_)
        next = std::min(next, upload.DueAtMs);
    if (!retryTimer_) {
        retryTimer_ = std::make_unique<RetryTimerThread>(LinkWindow, WM_COMM_RETRY, "retry " + WideToUtf8(LinkId));
        retryTimer_->Start();
    }
    retryTimer_->WakeIn(static_cast<std::uint32_t>(next > now ? next - now : 0));
}

void CommunicationCtrl::SendActivity(const PendingUpload& upload)
{
    VisitFollows = upload.VisitFollows;
    VisitPath = Utf8ToWide(upload.VisitPath);
    VisitJson = Utf8ToWide(upload.VisitBody);
    IssueSend(REQ_RESULT_ACTIVITY, kVisitActivitiesPath, upload.ActivityPath, kMethodPut, upload.ActivityBody);
}

void CommunicationCtrl::PutVisit(const PendingUpload& upload)
{
    IssueSend(REQ_RESULT_VISIT_UPDATE, kVisitsPath, upload.VisitPath, kMethodPut, upload.VisitBody);
}

void CommunicationCtrl::HandleUploadAnswer(long statusCode)
{
    const UploadIterator upload = InFlightUpload();
    uploadInFlight_.reset();
    if (upload == uploads_.end())
        return;
    const bool visitStep = upload->ActivityTaken;
    if (IsSuccessStatus(statusCode)) {
        // Only a result the server took closes the visit.
        if (!visitStep && upload->VisitFollows) {
            upload->ActivityTaken = true;
            upload->Attempts = 0;
            upload->DueAtMs = TickCountMs();
        } else {
            uploads_.erase(upload);
        }
        return;
    }
    if (IsWorthRetrying(statusCode)) {
        UploadAttemptFailed(upload, "the server answered " + std::to_string(statusCode));
        return;
    }
    LogError("Result of " + upload->What + " dropped: the server refused the " +
             (visitStep ? "visit update" : "activity result") + " with " + std::to_string(statusCode) +
             (!visitStep && upload->VisitFollows ? "; the visit stays open" : ""));
    uploads_.erase(upload);
}

void CommunicationCtrl::UploadAttemptFailed(UploadIterator upload, const std::string& why)
{
    const std::string step = upload->ActivityTaken ? "visit update" : "activity result";
    ++upload->Attempts;
    if (upload->Attempts >= retryPolicy_.MaxAttempts) {
        LogError("Result of " + upload->What + " given up: the " + step + " was not taken after " +
                 std::to_string(upload->Attempts) + " attempts (" + why + ")");
        uploads_.erase(upload);
        return;
    }
    const std::uint32_t pause = PauseAfter(upload->Attempts, retryPolicy_);
    upload->DueAtMs = TickCountMs() + pause;
    LogWarning("Result of " + upload->What + ": the " + step + " was not taken (" + why + "); next attempt in " +
               std::to_string(pause) + " ms");
}

CommunicationCtrl::UploadIterator CommunicationCtrl::InFlightUpload()
{
    if (!uploadInFlight_)
        return uploads_.end();
    return std::find_if(uploads_.begin(), uploads_.end(),
                        [this](const PendingUpload& upload) { return upload.Id == *uploadInFlight_; });
}

bool CommunicationCtrl::IsUploadRequest(int requestId)
{
    return requestId == REQ_RESULT_ACTIVITY || requestId == REQ_RESULT_VISIT_UPDATE;
}

bool CommunicationCtrl::UploadOrCloseInFlight() const
{
    return answerPending_ && (IsUploadRequest(RequestId) || RequestId == REQ_STALE_VISIT_CLOSE);
}

// ------------------------------------------------------ link factory ---

std::unique_ptr<MachineLink> CommunicationLinkFactory::MakeLink(const std::wstring& id, const std::string& portName,
                                                                WindowHandle ownerWindow)
{
    auto link = std::make_unique<CommunicationCtrl>(id, portName);
    link->SetOwnerWindow(ownerWindow);
    return link;
}
