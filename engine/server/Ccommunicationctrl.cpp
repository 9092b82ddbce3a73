// The server link (see the header): construction and settings, the hand-off
// of requests to the exchange thread, the routing of answers to their step,
// the work that waits for the link to be free, and the reply queue and
// persons list. The steps live beside it: CcommunicationctrlStartup.cpp (the
// start-up chain and the server switch), CcommunicationctrlLogin.cpp (the
// card login) and CcommunicationctrlUpload.cpp (the result upload).
#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/CcommunicationctrlShared.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/machine_link/LineDebugOutput.h"
#include "engine/machine_link/MachineKey.h"
#include "engine/readers/CardMatch.h"
#include "engine/readers/DebugOutput.h"
#include "engine/server/Machinetypes.h"
#include "engine/server/ServerAnswers.h"
#include "engine/kept_results/ResultSpool.h"
#include "engine/settings_model/Globals.h"
#include "engine/settings_model/Settings.h"
#include "platform/inifile/IniFile.h"
#include "platform/log/Log.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"

using namespace server_link;

namespace {

// The debug line of a failed exchange.
constexpr const wchar_t* kConnectFailedLine = L"Something went wrong connecting to server! Please check your settings!";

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
    // Also while the second server is left out after a start-up it did not
    // answer: a link made meanwhile can use it once it answers again.
    if (ServerTexts second = ReadServerTexts(true); second.Complete())
        SetSecondaryServer(Utf8ToWide(second.address), std::move(second.username), std::move(second.password));
    LinkWindow = AllocateHWnd([this](const WindowMessage& message) { OnServerAnswer(message); });
    Thread = std::make_unique<CommunicationThread>(LinkWindow, address, Utf8ToWide(user), Utf8ToWide(password),
                                                   WideToUtf8(LinkId), caCertificateFile_);
    Thread->Start();
    connectedServer_ = LinkServer::Primary;
}

CommunicationCtrl::~CommunicationCtrl()
{
    DropLoginWork("its server link is closed");
    server_answers::StopWaiting(LinkWindow);
    Book().StopWaiting(this);
    retryTimer_.reset();
    for (const PendingUpload& upload : uploads_) {
        // Nothing of this link stays in the order of other links' results.
        Book().Leave(upload.Id);
        if (upload.RecordName.empty() || spool_ == nullptr)
            LogError("Result of " + upload.What + " not delivered: its server link is closed");
        else
            spool_->LeftForNextStart(upload);  // says whether it is on disk
    }
    for (UnlistedResult& result : unlisted_) {
        if (result.Kept.RecordName.empty() || spool_ == nullptr) {
            Book().Leave(result.Entry);
            LogError("Result of " + ResultText({.Card = result.Card, .Machine = WideToUtf8(LinkId)}) +
                     " not delivered: its server link is closed before the server named its member");
        } else
            LeaveUnlisted(result, false);
    }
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
    // A reply's notice went to the window the link leaves (or is lost with
    // it): a reply left queued would answer the next login at the machine,
    // and every later one a member late.
    if (window != OwnerWindow)
        DropLoginWork(window == NullWindow ? "its port went" : "its port came back");
    OwnerWindow = window;
}

std::string CommunicationCtrl::MachineText() const
{
    return "machine " + WideToUtf8(LinkId) + " (port " + Port + ")";
}

bool CommunicationCtrl::IsLoginRequest(int requestId)
{
    // Not the close of a stale visit: the login ended when it was sent.
    return requestId == REQ_USER_BY_CARD || requestId == REQ_TRAININGS_TODAY || requestId == REQ_LAST_VISIT ||
           requestId == REQ_VISIT_CREATE || requestId == REQ_VISIT_CLOSE;
}

void CommunicationCtrl::DropQueuedReplies(const std::string& why)
{
    std::deque<QueuedReply> dropped;
    {
        std::scoped_lock lock(Lock);
        dropped.swap(Replies);
        if (!dropped.empty())
            WriteReplyCount();
    }
    for (const QueuedReply& reply : dropped)
        LogWarning("Reply for card " + CardForLog(reply.Card) + " at " + MachineText() + " dropped before it went out: " + why);
}

void CommunicationCtrl::DropLoginWork(const std::string& why)
{
    DropQueuedReplies(why);
    if (loginDeferred_) {
        loginDeferred_ = false;
        LogWarning("Login of card " + CardForLog(Card) + " at " + MachineText() + " dropped before it started: " + why);
    }
    if (handOverWait_) {
        Book().StopWaiting(this);
        handOverWait_.reset();
    }
    if (answerPending_ && IsLoginRequest(RequestId) && !loginAbandoned_) {
        // The exchange runs to its end; its answer ends the login.
        loginAbandoned_ = true;
        Person.reset();
        LogWarning("Login of card " + CardForLog(Card) + " at " + MachineText() + " dropped while the server answers: " + why);
    }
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
    ArmWakeUp();
}

void CommunicationCtrl::SetListedMemberBounds(const ListedMemberBounds& bounds)
{
    memberBounds_ = bounds;
    ArmWakeUp();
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
    NoteLoginPath(requestId, "GET", head, tail);
    Thread->Get(head, tail, requestTag_, IsLoginRequest(requestId));
}

void CommunicationCtrl::IssueSend(int requestId, std::string_view head, std::string_view tail,
                                  std::string_view method, std::string_view body)
{
    uploadInFlight_.reset();
    RequestId = requestId;
    requestTag_ = NextTag();
    answerPending_ = true;
    NoteLoginPath(requestId, method, head, tail);
    Thread->Send(head, tail, method, body, requestTag_, IsLoginRequest(requestId));
}

void CommunicationCtrl::PostResult(WPARAM code)
{
    if (OwnerWindow != NullWindow && PostMessage(OwnerWindow, WM_COMM_RESULT, code, linkIdNumber_))
        return;
    // A reply whose notice reaches no port would answer a later login at the
    // machine.
    if (code == COMM_REPLY_QUEUED || code == COMM_ERROR_REPLY_QUEUED)
        DropQueuedReplies("no port takes its notice");
}

// ------------------------------------------------------- answer frame ---

void CommunicationCtrl::OnServerAnswer(const WindowMessage& message)
{
    if (message.Msg == WM_COMM_RETRY) {
        OnWakeUp();
        return;
    }
    if (message.Msg == WM_COMM_SERVER_ANSWERS) {
        PromptHeldUploads(message.WParam == 1 ? LinkServer::Secondary : LinkServer::Primary);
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
    // The server works: what waits for it is tried now.
    if (IsSuccessStatus(outcome->AnswerStatus))
        server_answers::Answered(ServerAddress(connectedServer_));
    if (IsStartupRequest(RequestId)) {
        HandleStartupOutcome(std::move(*outcome));
        RunQueuedWork();
        return;
    }

    if (IsUploadRequest(RequestId)) {
        // The upload judges every status itself (taken, retried or refused);
        // a 2xx without a body took the result all the same.
        if (outcome->Succeeded || IsSuccessStatus(outcome->AnswerStatus))
            HandleAnswerOf(std::move(*outcome));
        else
            FailExchange();
        RunQueuedWork();
        return;
    }
    if (const std::optional<std::string> why = WhyNotAnAnswer(*outcome)) {
        // Without an answer the connection layer has said why already, but
        // for the login steps, which say it here.
        if (IsLoginRequest(RequestId)) {
            LogLoginFailure(*outcome);
        } else if (outcome->AnswerStatus != 0) {
            LogWarning("Server link " + WideToUtf8(LinkId) + ": " + StepName(RequestId) + " " + *why +
                       "; taken as a failed exchange");
        }
        FailExchange();
    } else {
        HandleAnswerOf(std::move(*outcome));
    }
    RunQueuedWork();
}

std::optional<std::string> CommunicationCtrl::WhyNotAnAnswer(const ExchangeOutcome& outcome) const
{
    const long status = outcome.AnswerStatus;
    if (status == 0)
        return "failed: no answer arrived";
    // The steps that read an error answer on purpose: the equipment record's
    // refusal, and the available activities, which judge the status class
    // themselves.
    if (RequestId == REQ_AVAILABLE_ACTIVITIES && outcome.Succeeded)
        return std::nullopt;
    if (RequestId == REQ_EQUIPMENT_ASLOGGED && outcome.Answer.find(kRefusedMarker) != std::wstring::npos)
        return std::nullopt;
    if (!IsSuccessStatus(status))
        return "answered with status " + std::to_string(status);
    if (!outcome.Succeeded) {
        // A visit close needs no answer text: a 204 closed the visit.
        if (RequestId == REQ_VISIT_CLOSE || RequestId == REQ_STALE_VISIT_CLOSE)
            return std::nullopt;
        return "answered with status " + std::to_string(status) + " but no body";
    }
    return std::nullopt;
}

std::string CommunicationCtrl::StepName(int requestId)
{
    switch (requestId) {
    case REQ_EQUIPMENT_ASLOGGED:
        return "equipment record";
    case REQ_AVAILABLE_ACTIVITIES:
        return "available activities";
    case REQ_MACHINES:
        return "machines list";
    case REQ_USER_BY_CARD:
        return "member lookup";
    case REQ_TRAININGS_TODAY:
        return "programmes of the day";
    case REQ_LAST_VISIT:
        return "last visit";
    case REQ_VISIT_CREATE:
        return "visit opening";
    case REQ_VISIT_CLOSE:
    case REQ_STALE_VISIT_CLOSE:
        return "visit close";
    case REQ_RESULT_ACTIVITY:
        return "activity result";
    case REQ_RESULT_VISIT_UPDATE:
        return "visit update";
    case REQ_RESULT_MEMBER:
        return "member lookup for a result";
    case REQ_RESULT_LAST_VISIT:
        return "last visit for a result";
    default:
        return "request " + std::to_string(requestId);
    }
}

void CommunicationCtrl::FailExchange()
{
    // RequestId and Answer keep their values: the same or another request may
    // be issued at once. A machine whose login ends here gets no refusal and
    // may tap again.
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
    if (IsUploadRequest(RequestId)) {
        if (answerStatusCode_ != 0)
            HandleUploadAnswer(answerStatusCode_);
        else if (const UploadIterator failed = InFlightUpload(); failed != uploads_.end())
            UploadAttemptFailed(failed, "exchange failed", UploadFailure::NoAnswer);
        uploadInFlight_.reset();
    }
    if (RequestId == REQ_RESULT_MEMBER || RequestId == REQ_RESULT_LAST_VISIT) {
        ResultLookupFailed(StepName(RequestId) + (answerStatusCode_ != 0
                                                      ? " answered with status " + std::to_string(answerStatusCode_)
                                                      : " got no answer"));
    }
}

void CommunicationCtrl::HandleAnswerOf(ExchangeOutcome outcome)
{
    Answer = std::move(outcome.Answer);
    answerStatus_ = outcome.StatusClass;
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
    if (loginAbandoned_ && IsLoginRequest(RequestId)) {
        loginAbandoned_ = false;
        LogInfo("Server link " + WideToUtf8(LinkId) + ": " + StepName(RequestId) + " answer for card " +
                CardForLog(Card) + " dropped, that login was dropped");
        return;
    }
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
    case REQ_RESULT_MEMBER:
        UseServerOfThisLink();
        HandleResultMemberAnswer();
        break;
    case REQ_RESULT_LAST_VISIT:
        UseServerOfThisLink();
        HandleResultVisitAnswer();
        break;
    default:
        // REQ_STALE_VISIT_CLOSE: the login ended when it was sent. An id of
        // no step leaves the answer unhandled.
        break;
    }
}

// ---------------------------------------------- work waiting for the link ---

void CommunicationCtrl::RunQueuedWork()
{
    if (inQueuedWork_) {
        queuedWorkAgain_ = true;
        return;
    }
    // Cleared however the work ends: an exception thrown through it must not
    // leave the link sending nothing for the rest of the run.
    struct Running {
        bool& flag;
        explicit Running(bool& running) : flag(running) { flag = true; }
        ~Running() { flag = false; }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
    } running(inQueuedWork_);
    do {
        queuedWorkAgain_ = false;
        RunQueuedWorkOnce();
    } while (queuedWorkAgain_);
}

void CommunicationCtrl::RunQueuedWorkOnce()
{
    std::optional<std::uint64_t> lookupWakeAt;
    if (loginDeferred_) {
        if (LoginWaitsForHandOver(lookupWakeAt)) {
            // The results go meanwhile; a login of another card under way
            // ends with its answer (said dropped when this one came).
            if (answerPending_ && IsLoginRequest(RequestId) && !loginAbandoned_) {
                loginAbandoned_ = true;
                Person.reset();
            }
        } else if (!UploadOrCloseInFlight()) {
            // A login's exchange under way is replaced: its answer is told
            // apart by its tag.
            loginDeferred_ = false;
            StartMemberRequest();
            return;
        }
    }
    if (answerPending_) {
        if (lookupWakeAt) {
            uploadWakeAtMs_ = lookupWakeAt;
            ArmWakeUp();
        }
        return;
    }
    // A result whose member is looked up comes before the uploads: it was
    // acknowledged before any upload it may replace or close.
    if (!unlisted_.empty()) {
        const std::uint64_t now = TickCountMs();
        if (linkPausedUntilMs_ && *linkPausedUntilMs_ > now)
            lookupWakeAt = std::min(lookupWakeAt.value_or(*linkPausedUntilMs_), *linkPausedUntilMs_);
        else if (StartResultLookup(now, lookupWakeAt))
            return;
    }
    if (lookupWakeAt) {
        uploadWakeAtMs_ = lookupWakeAt;
        ArmWakeUp();
    }
    // One upload at a time, the first that may go (see NextUploadToSend).
    while (!leftForNextStart_ && !answerPending_) {
        const std::uint64_t now = TickCountMs();
        std::optional<std::uint64_t> wakeAt;
        UploadIterator next = uploads_.end();
        if (linkPausedUntilMs_ && *linkPausedUntilMs_ > now) {
            // An exchange got no answer: nothing goes before the pause ends.
            wakeAt = linkPausedUntilMs_;
        } else {
            linkPausedUntilMs_.reset();
            next = NextUploadToSend(now, wakeAt);
        }
        if (next == uploads_.end()) {
            if (lookupWakeAt)
                wakeAt = std::min(wakeAt.value_or(*lookupWakeAt), *lookupWakeAt);
            uploadWakeAtMs_ = wakeAt;
            if (wakeAt)
                ArmWakeUp();
            return;
        }
        // To the server that knew the member, whichever this link points at.
        if (connectedServer_ != next->Server && !Reconnect(next->Server)) {
            UploadAttemptFailed(next, "no connection to its server", UploadFailure::NoAnswer);
            continue;
        }
        Book().CloseSending(next->Id, next->ActivityTaken);
        if (next->ActivityTaken)
            PutVisit(*next);
        else
            SendActivity(*next);
        uploadInFlight_ = next->Id;
        return;
    }
}

bool CommunicationCtrl::LoginWaitsForHandOver(std::optional<std::uint64_t>& wakeAtMs)
{
    if (!Book().HandOverPending()) {
        if (handOverWait_ && !handOverWait_->Ended)
            Book().StopWaiting(this);
        handOverWait_.reset();
        return false;
    }
    const std::uint64_t now = TickCountMs();
    if (!handOverWait_ || handOverWait_->Card != Card) {
        // The program before this one left results that are being taken
        // over: one of them may be this member's, and it takes its exercise
        // before this login chooses one. Counted from the card's first
        // frame here, however often the machine sends it again.
        handOverWait_ = HandOverWait{Card, loginCameAtMs_ + LOGIN_WAITS_FOR_HAND_OVER_MS, false};
        Book().WaitForHandOver(this);
        LogInfo("Login of card " + CardForLog(Card) + " at " + MachineText() +
                " waits until the results the program before this one left are taken over");
    }
    if (handOverWait_->Ended)
        return false;
    if (now < handOverWait_->EndsMs) {
        const std::uint64_t lookAgain = std::min(handOverWait_->EndsMs, now + HAND_OVER_LOOK_AGAIN_MS);
        wakeAtMs = std::min(wakeAtMs.value_or(lookAgain), lookAgain);
        return true;
    }
    handOverWait_->Ended = true;
    Book().StopWaiting(this);
    LogWarning("Login of card " + CardForLog(Card) + " at " + MachineText() + ": the results the program before this "
               "one left are not taken over after " + std::to_string(LOGIN_WAITS_FOR_HAND_OVER_MS / 1000) +
               " s; the login goes on without them");
    return false;
}

void CommunicationCtrl::OnWakeUp()
{
    // A wake-up for an upload that has passed is used up; RunQueuedWork
    // sets the next one.
    if (uploadWakeAtMs_ && *uploadWakeAtMs_ <= TickCountMs())
        uploadWakeAtMs_.reset();
    ExpireListedMembers();
    RunQueuedWork();
    ArmWakeUp();
}

void CommunicationCtrl::ArmWakeUp()
{
    // The timer holds one wake-up: the earlier of the two.
    std::optional<std::uint64_t> waitMs = MsUntilNextExpiry();
    if (uploadWakeAtMs_) {
        const std::uint64_t now = TickCountMs();
        const std::uint64_t upload = *uploadWakeAtMs_ > now ? *uploadWakeAtMs_ - now : 0;
        waitMs = waitMs ? std::min(*waitMs, upload) : upload;
    }
    if (!waitMs || LinkWindow == NullWindow)
        return;
    if (!retryTimer_) {
        retryTimer_ = std::make_unique<RetryTimerThread>(LinkWindow, WM_COMM_RETRY, "retry " + WideToUtf8(LinkId));
        retryTimer_->Start();
    }
    constexpr std::uint64_t kLongestWaitMs = 0xFFFFFFFFu;
    retryTimer_->WakeIn(static_cast<std::uint32_t>(std::min(*waitMs, kLongestWaitMs)));
}

// ------------------------------------------ reply queue and persons list ---

bool CommunicationCtrl::PushMachineReply(const std::string& frame)
{
    std::scoped_lock lock(Lock);
    if (std::any_of(Replies.begin(), Replies.end(), [&frame](const QueuedReply& queued) { return queued.Frame == frame; }))
        return false;
    Replies.push_back(QueuedReply{frame, Card});
    WriteReplyCount();
    return true;
}

std::string CommunicationCtrl::PopMachineReply()
{
    std::scoped_lock lock(Lock);
    std::string frame;
    if (!Replies.empty()) {
        frame = std::move(Replies.front().Frame);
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

void CommunicationCtrl::WritePersonCount() const
{
    if (LineDebugEnabled())
        LineDebug(LineDebugTarget::PersonsWaiting, std::to_wstring(Persons.size()));
}

bool CommunicationCtrl::ListsCardLoggedAt(const std::string& card, const PortIdentity& port) const
{
    std::scoped_lock lock(Lock);
    return !card.empty() && std::any_of(Persons.begin(), Persons.end(), [&](const PersonEntry& listed) {
        return Holds(listed, card) && MayBeSamePort(listed.LoggedAt, port);
    });
}

void CommunicationCtrl::AddPerson(std::unique_ptr<webPerson> person)
{
    if (!person)
        return;
    // Listed without a login: the card it logged in with stands for it.
    const std::string* number = LoggedCardNumber(*person);
    std::string card = number ? *number : std::string();
    AddListedPerson(PersonEntry{std::move(person), monotonicMs_(),
                                OnSecondServer() ? LinkServer::Secondary : LinkServer::Primary, std::move(card)});
}

bool CommunicationCtrl::Holds(const PersonEntry& entry, const std::string& card)
{
    return CardNumbersMatch(entry.Card, card);
}

void CommunicationCtrl::AddListedPerson(PersonEntry entry)
{
    entry.LoggedAt = PortOf();
    std::scoped_lock lock(Lock);
    // One listed member per card; a member without a card matches no one.
    const auto same = std::find_if(Persons.begin(), Persons.end(),
                                   [&entry](const PersonEntry& listed) { return Holds(listed, entry.Card); });
    if (same != Persons.end())
        Persons.erase(same);
    Persons.push_back(std::move(entry));
    while (Persons.size() > std::max<std::size_t>(memberBounds_.MaxListed, 1)) {
        const std::string& card = Persons.front().Card;
        LogWarning("Member of card " + (card.empty() ? std::string("(none)") : CardForLog(card)) + " no longer listed at " +
                   MachineText() + ": " + std::to_string(memberBounds_.MaxListed) +
                   " members listed there are the most, the one listed first goes");
        Persons.erase(Persons.begin());
    }
    WritePersonCount();
    ArmWakeUp();
}

bool CommunicationCtrl::Expired(const PersonEntry& entry, std::uint64_t nowMs) const
{
    const auto limit = static_cast<std::uint64_t>(memberBounds_.Limit.count());
    return nowMs >= entry.ReadAtMs && nowMs - entry.ReadAtMs >= limit;
}

std::size_t CommunicationCtrl::UnexpiredPersonCount() const
{
    const std::uint64_t now = monotonicMs_();
    std::scoped_lock lock(Lock);
    return static_cast<std::size_t>(
        std::count_if(Persons.begin(), Persons.end(), [&](const PersonEntry& entry) { return !Expired(entry, now); }));
}

void CommunicationCtrl::ExpireListedMembers()
{
    const std::uint64_t now = monotonicMs_();
    std::scoped_lock lock(Lock);
    const std::size_t listed = Persons.size();
    for (auto entry = Persons.begin(); entry != Persons.end();) {
        if (!Expired(*entry, now)) {
            ++entry;
            continue;
        }
        const std::string& card = entry->Card;
        LogWarning("Member of card " + (card.empty() ? std::string("(none)") : CardForLog(card)) + " no longer listed at " +
                   MachineText() + ": no result came within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::minutes>(memberBounds_.Limit).count()) +
                   " min of the login");
        entry = Persons.erase(entry);
    }
    if (Persons.size() != listed)
        WritePersonCount();
}

std::optional<std::uint64_t> CommunicationCtrl::MsUntilNextExpiry() const
{
    const std::uint64_t now = monotonicMs_();
    const auto limit = static_cast<std::uint64_t>(memberBounds_.Limit.count());
    std::optional<std::uint64_t> next;
    std::scoped_lock lock(Lock);
    for (const PersonEntry& entry : Persons) {
        const std::uint64_t age = now >= entry.ReadAtMs ? now - entry.ReadAtMs : 0;
        const std::uint64_t left = age >= limit ? 0 : limit - age;
        next = next ? std::min(*next, left) : left;
    }
    return next;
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

void CommunicationCtrl::SetPort(const PortIdentity& port)
{
    Port = port.Name;
    portDevice_ = port.Device;
}

const webPerson* CommunicationCtrl::ListedPerson(std::size_t index) const
{
    std::scoped_lock lock(Lock);
    return index < Persons.size() ? Persons[index].Member.get() : nullptr;
}

bool CommunicationCtrl::ListsCard(const std::string& card) const
{
    std::scoped_lock lock(Lock);
    return std::any_of(Persons.begin(), Persons.end(), [&card](const PersonEntry& listed) { return Holds(listed, card); });
}

// ------------------------------------------------------ link factory ---

bool CommunicationLinkFactory::KeepAcknowledged(MachineFrame& frame, const PortIdentity& port)
{
    if (spool_ == nullptr)
        return true;
    const std::string machine = FrameMachineKey(frame.text, frame.protocol_version);
    if (!MachineKeyNumber(machine))
        return true;  // the main thread drops it, with its line
    UploadStep step = CommunicationCtrl::AcknowledgedFrameStep(frame, machine, port);
    step.Identity = ResultSpool::IdentityOf(step);
    std::int64_t firstAtMs = 0;
    if (spool_->AcknowledgedBeforeOrRemember(step, &firstAtMs)) {
        const std::string card = LowerCaseCard(FrameCardNumber(frame.text, frame.protocol_version));
        const std::int64_t agoS = std::max<std::int64_t>(0, step.AcknowledgedAtMs - firstAtMs) / 1000;
        LogInfo("Result of " + ResultText({.Card = card, .Machine = machine, .Port = port.Name}) +
                ": the machine sent it again (it missed the acknowledgement " + std::to_string(agoS) +
                " s ago): acknowledged again, not taken a second time");
        return false;
    }
    frame.kept_record = spool_->KeepAcknowledged(step);
    if (!frame.kept_record.empty()) {
        frame.order = step.Order;
        frame.acknowledged_at_ms = step.AcknowledgedAtMs;
        frame.acknowledged_identity = step.Identity;
    }
    return true;
}

void CommunicationLinkFactory::PortOpened()
{
    if (spool_ != nullptr)
        spool_->PortOpened();
}

void CommunicationLinkFactory::LoginAccepted(const MachineFrame& login, const PortIdentity& port)
{
    if (spool_ == nullptr)
        return;
    const std::string machine = FrameMachineKey(login.text, login.protocol_version);
    if (MachineKeyNumber(machine))
        spool_->LoginAccepted(PortPlace(port.Name, port.Device), machine);
}

std::unique_ptr<MachineLink> CommunicationLinkFactory::MakeLink(const std::wstring& id, const std::string& portName,
                                                                WindowHandle ownerWindow)
{
    auto link = std::make_unique<CommunicationCtrl>(id, portName);
    link->SetOwnerWindow(ownerWindow);
    link->SetResultSpool(spool_);
    link->SetListedMemberBounds(members_);
    link->SetUploadBook(book_);
    link->SetKeptLinks(kept_);
    return link;
}
