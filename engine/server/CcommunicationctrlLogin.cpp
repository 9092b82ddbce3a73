// The server link's card login: the member, the day's programmes, the last
// visit, opening or closing a visit, then the login reply or a refusal queued
// for the machine (see Ccommunicationctrl.h).
#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/CcommunicationctrlShared.h"
#include "engine/kept_results/ResultSpool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/machine_link/LoginReply.h"
#include "engine/machine_link/LineDebugOutput.h"
#include "engine/machine_link/LoginState.h"
#include "engine/machine_link/Serialdataparser.h"
#include "engine/readers/DebugOutput.h"
#include "engine/readers/Personparser.h"
#include "engine/readers/Trainingprogramparser.h"
#include "engine/readers/Visitparser.h"
#include "engine/server/Ceventctrl.h"
#include "engine/server/HttpStatus.h"
#include "engine/server/ServerAnswers.h"
#include "engine/settings_model/Globals.h"
#include "engine/settings_model/ServerTimes.h"
#include "engine/settings_model/VisitBodies.h"
#include "platform/log/Log.h"
#include "platform/text/Text.h"

using namespace server_link;

namespace {

// Card-login requests (path heads; ids and card numbers follow
// percent-encoded).
constexpr const char* kUserByShortCardPath = "mach-api/users/?shortcardrfid=";
constexpr const char* kUserByCardPath = "mach-api/users/?cardrfid=";
constexpr const char* kTrainingsPath = "mach-api/trainings/?userid=";
constexpr const char* kTrainingsForToday = "&fortoday";
constexpr const char* kLastVisitPath = "mach-api/visits/?userid=";
constexpr const char* kLastVisitOnly = "&last=1";
constexpr const char* kMethodPost = "POST";

// A last-visit answer shorter than this holds no visit.
constexpr std::size_t kShortestVisitAnswer = 5;
// A visit the server shows as started more than this after a result was
// acknowledged is a later one than the result's (the server's clock and that
// of a gym computer without time service may differ by some minutes).
constexpr std::int64_t kVisitAfterResultSlackMs = 60 * 60 * 1000;

// How often a result waiting for its member looks again whether the
// start-up chain has read the server's tables.
constexpr std::uint64_t kTablesLookAgainMs = 1000;

// True once the start-up chain has read the machines and activities that
// tell which exercise of a visit is done at which machine.
bool ServerTablesRead()
{
    return !ActiveMachines.empty() && !ActiveAvailableActivities.empty();
}

// True when the visit started (by the server's login time) clearly after the
// result was acknowledged: the result cannot belong to it.
bool VisitStartedAfter(const webVisit& visit, std::int64_t acknowledgedAtMs)
{
    if (visit.login == 0 || acknowledgedAtMs <= 0)
        return false;
    const auto startMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             DateTimeToTimePoint(VisitLoginUtc(visit)).time_since_epoch())
                             .count();
    return startMs > acknowledgedAtMs + kVisitAfterResultSlackMs;
}

// The words of a visit answer that named another member than the one asked
// for: "the last visit the server gives for member 42 is visit 9001 of member 43".
std::string OtherMembersVisitText(std::string_view which, const webVisit& visit, int askedFor)
{
    return "the " + std::string(which) + " the server gives for member " + std::to_string(askedFor) + " is visit " +
           std::to_string(visit.id) + " of member " + std::to_string(visit.user);
}

// The link's refusal frame: the stored login frame's address, field(s) and
// card, then the refusal code and fillers, and the places of the checksum and
// CR that the port's sender fills in.
constexpr std::size_t kRefusalMinLoginShort = 14;
constexpr std::size_t kRefusalMinLoginLong = 8;
constexpr std::size_t kRefusalHeadCardWidthShort = 10;  // field and card, 4-13
constexpr std::string_view kRefusalCode = "02";
constexpr std::string_view kRefusalFiller = "00";
constexpr std::string_view kRefusalPlaceholders = "00\r";

constexpr std::uint64_t kMsPerSecond = 1000;

}  // namespace

// ----------------------------------------------------------- card login ---

void CommunicationCtrl::NoteLoginPath(int requestId, std::string_view method, std::string_view head,
                                      std::string_view tail)
{
    if (!IsLoginRequest(requestId))
        return;
    loginMethod_ = std::string(method);
    // The member lookup carries the card: shown by its last two characters.
    loginPathShown_ = std::string(head) + (requestId == REQ_USER_BY_CARD ? CardForLog(tail) : std::string(tail));
}

void CommunicationCtrl::LogLoginFailure(const ExchangeOutcome& outcome) const
{
    FailedExchange failure;
    failure.SecondServer = OnSecondServer();
    failure.Server = WideToUtf8(failure.SecondServer ? SecondaryHost : PrimaryHost);
    failure.Request = StepName(RequestId) + " for card " + CardForLog(Card) + " at " + MachineText();
    failure.Method = loginMethod_;
    failure.Path = loginPathShown_;
    failure.Status = outcome.AnswerStatus;
    failure.Failure = outcome.Failure;
    failure.Reason = outcome.Reason;
    failure.Location = outcome.Location;
    if (outcome.AnswerStatus != 0 && IsSuccessStatus(outcome.AnswerStatus))
        failure.Problem = AnswerProblem::NoBody;
    LogWarning(FailedExchangeText(failure));
}

void CommunicationCtrl::LoginByCard(const std::string& card, const MachineFrame& loginFrame,
                                    const std::string& machineType, std::string& reply)
{
    std::string droppedLogin;
    {
        std::scoped_lock lock(Lock);
        // The first listed member of this card decides; any further one of
        // the card (there is none while AddPerson keeps one per card) goes.
        bool decided = false;
        const std::size_t listed = Persons.size();
        for (auto entry = Persons.begin(); entry != Persons.end();) {
            if (!Holds(*entry, card)) {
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
                        DebugLine(DebugMemo::ServerData, LinkId + L" thread:" + DebugTimeText() + L" Data already found!");
                    return;
                }
            }
            entry = Persons.erase(entry);
        }
        if (Persons.size() != listed)
            WritePersonCount();
        // The same login sent again while it waits to start is still that
        // login (its wait for a hand-over keeps its time).
        const bool sentAgain = loginDeferred_ && card == Card;
        // The link serves one login at a time: a login still under way gets
        // no answer now, and the log says whose it was.
        if (!sentAgain && (loginDeferred_ || (answerPending_ && IsLoginRequest(RequestId) && !loginAbandoned_)))
            droppedLogin = "Login of card " + CardForLog(Card) + " at " + MachineText() +
                           " dropped while the server answers: card " + CardForLog(card) + " logged in there since";
        if (!sentAgain)
            loginCameAtMs_ = TickCountMs();
        Card = card;
        Frame = loginFrame.text;
        frameProtocol_ = loginFrame.protocol_version;
        MachineType = machineType;
    }
    if (!droppedLogin.empty())
        LogWarning(droppedLogin);
    // Started by the link's queued work: at once, or, while an upload's or a
    // lookup's exchange runs (its request would replace theirs in the
    // thread's one slot), as soon as that answer is handled, and while the
    // results the program before this one left are taken over, once they
    // are (bounded).
    loginDeferred_ = true;
    RunQueuedWork();
}

void CommunicationCtrl::StartMemberRequest()
{
    secondServerTried_ = false;
    // A dropped login's answer, still to come, is told apart by its tag.
    loginAbandoned_ = false;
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
    std::string why;
    const auto root = ParseAnswerRoot(Answer, &why);
    if (!root) {
        LogWarning("Server link " + WideToUtf8(LinkId) + ": member answer for card " + CardForLog(Card) + " unreadable (" + why +
                   ")" + UnreadableAdvice() + "; the login ends without an answer");
        return;
    }
    // The machine fields by the protocol the login frame was read under.
    if (ParsePerson(Person, Card, Frame, frameProtocol_, *root)) {
        personReadAtMs_ = monotonicMs_();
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

std::string CommunicationCtrl::UnreadableAdvice() const
{
    const std::string advice = UnreadableAnswerAdvice(OnSecondServer(), answerStatusCode_, WideToUtf8(Answer));
    return advice.empty() ? advice : "; " + advice;
}

std::optional<JsonNode> CommunicationCtrl::LoginStepRoot(std::string_view what) const
{
    if (!Person)
        return std::nullopt;  // the login has ended
    std::string why;
    auto root = ParseAnswerRoot(Answer, &why);
    if (!root) {
        LogWarning("Server link " + WideToUtf8(LinkId) + ": " + std::string(what) + " answer for member " +
                   std::to_string(Person->id) + " unreadable (" + why + ")" + UnreadableAdvice() +
                   "; the login ends without an answer");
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

    const auto withoutVisit = [this] {
        // The card's results awaiting their member: the server names no
        // visit of the member for them either.
        SettleAwaitingResults();
        if (Person->HasProgramForMachine()) {
            if (SendVisitCreate())
                DebugLine(DebugMemo::ServerData, L"Error parsing last visit! No visit to parse! Creating new visit");
        } else {
            QueueRefusal();
            DebugLine(DebugMemo::ServerData, L"No exercise for this machine in training program!");
        }
    };
    // A short answer, or an empty array however padded, holds no visit.
    if (Answer.size() < kShortestVisitAnswer || ChildCount(*root) == 0) {
        withoutVisit();
        return;
    }
    if (!ParseVisit(ChildAt(*root, 0), false, *Person)) {
        if (SendVisitCreate())
            DebugLine(DebugMemo::ServerData, L"Error parsing last visit!");
        return;
    }
    // Greeting her on another member's visit would put her results on their
    // exercises and close their visit.
    if (LetGoOfOtherMembersVisit("last visit", "the login goes on as for a member with no visit")) {
        withoutVisit();
        return;
    }
    // The card's results still awaiting their member belong to this member:
    // on their exercises first, so that the login is not handed one of them.
    SettleAwaitingResults();
    // An exercise whose result the engine holds is done, whatever the
    // server shows yet: two exercises never share one visit activity.
    MarkHeldActivities(*Person, OnSecondServer() ? LinkServer::Secondary : LinkServer::Primary);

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

bool CommunicationCtrl::LetGoOfOtherMembersVisit(std::string_view which, std::string_view outcome)
{
    if (!Person->current_visit || !VisitOfAnotherMember(*Person->current_visit, Person->id))
        return false;
    LogWarning("Server link " + WideToUtf8(LinkId) + ": " + OtherMembersVisitText(which, *Person->current_visit, Person->id) +
               " (card " + CardForLog(Card) + "): not used; " + std::string(outcome));
    Person->current_visit.reset();
    return true;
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
    UploadStep close;
    close.Server = OnSecondServer() ? LinkServer::Secondary : LinkServer::Primary;
    close.VisitPath = IdPath(visit.id);
    close.VisitBody = WideToUtf8(BuildVisitEndJson(visit));
    if (Book().TakeVisitClose(close)) {
        // Results of the visit are held: it closes after them, through the
        // book like any close, and the login goes on without waiting.
        LogInfo("Server link " + WideToUtf8(LinkId) + ": the close of visit " + std::to_string(visit.id) +
                " for card " + CardForLog(Card) + " goes after the visit's held result(s)");
        if (requestId == REQ_VISIT_CLOSE)
            SendVisitCreate();
        return;
    }
    IssueSend(requestId, kVisitsPath, close.VisitPath, kMethodPut, close.VisitBody);
}

void CommunicationCtrl::MarkHeldActivities(webPerson& member, LinkServer server) const
{
    if (!member.current_visit)
        return;
    for (const auto& activity : member.current_visit->activities) {
        if (activity->status == L"N" && Book().HoldsActivity(server, IdPath(activity->id)))
            activity->SetStatus(L"S");
    }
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
    if (LetGoOfOtherMembersVisit("new visit", "the login is refused")) {
        QueueRefusal();
        return;
    }
    ReplyStep(ReplyCaller::NewVisit);
}

void CommunicationCtrl::ReplyStep(ReplyCaller caller)
{
    const std::optional<LoginReplyFrame> built = BuildLoginReply(*Person, frameProtocol_, Now());
    if (!built) {
        LogError("Server link " + WideToUtf8(LinkId) + ": no login reply can be built for card " + CardForLog(Card) +
                 "; the login is refused");
        QueueRefusal();
        return;
    }
    const bool added = PushMachineReply(built->frame);
    const auto listCopy = [this] {
        // Listed under the card of this login: a member the server gave for
        // it is the one its result comes for, whether or not the server
        // listed that card among theirs.
        AddListedPerson(PersonEntry{std::make_unique<webPerson>(*Person), personReadAtMs_,
                                    OnSecondServer() ? LinkServer::Secondary : LinkServer::Primary, Card});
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
        LogError("Server link " + WideToUtf8(LinkId) + ": login frame too short for a refusal; card " + CardForLog(Card) +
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

// ------------------------------------- result of a member no link lists ---

bool CommunicationCtrl::QueueUnlistedResult(const MachineFrame& frame, const std::string& card, UploadStep kept,
                                            UploadBook::Entry entry)
{
    const std::string machine = WideToUtf8(LinkId);
    const std::string where = ResultText({.Card = card, .Machine = machine, .Port = Port});
    const bool known = kept.AwaitsMember();
    if (!known) {
        kept = AcknowledgedFrameStep(frame, machine, PortOf());
        // On disk already (or queued) when it was kept at its acknowledgement.
        kept.RecordName = frame.kept_record;
        kept.Identity = frame.acknowledged_identity;
    }
    const bool onDisk = !kept.RecordName.empty();
    if (unlisted_.size() < MAX_UNLISTED_RESULTS / 2)
        overBoundSaid_ = false;  // the spell over the bound is over
    const bool waitsForTurn = unlisted_.size() >= MAX_UNLISTED_RESULTS;
    if (waitsForTurn && !onDisk) {
        // Held in memory alone: bounded.
        LogError("Result of " + where + " dropped: " + std::to_string(MAX_UNLISTED_RESULTS) +
                 " results of this machine already wait for the server to name their members");
        Book().Leave(entry);
        return false;
    }
    // One on disk already (taken over, or kept at its acknowledgement), as
    // the folder's own bound allows, waits its turn in this run, in its
    // order, rather than for the next start. Said once while the link stays
    // over its bound, not once a result: thousands may wait after a long
    // outage. Those taken over are counted by whoever handed them over.
    if (waitsForTurn && !known && !overBoundSaid_) {
        overBoundSaid_ = true;
        LogWarning("Result of " + where + ": " + std::to_string(unlisted_.size()) +
                   " results of this machine already wait for the server to name their members; it waits on disk "
                   "for its turn, and so do those that come after it until the link has caught up (one line for "
                   "them all)");
    }
    if (!known && spool_ != nullptr && !onDisk)
        spool_->Keep(kept);
    LogInfo("Result of " + where + ": no server link lists its member; the member is looked up on the server");
    UnlistedResult result;
    // In the book from now on: a login of its card settles it first.
    if (entry != 0)
        Book().Move(entry, this);
    else
        entry = Book().EnterAwaiting(kept, card, this);
    result.Entry = entry;
    result.Kept = std::move(kept);
    result.Card = card;
    result.DueAtMs = TickCountMs();
    unlisted_.push_back(std::move(result));
    RunQueuedWork();
    return waitsForTurn;
}

void CommunicationCtrl::AcknowledgementStamps(const MachineFrame& frame, std::uint64_t& order,
                                              std::int64_t& acknowledgedAtMs)
{
    const bool stamped = frame.order != 0;
    order = stamped ? frame.order : NextUploadOrder();
    acknowledgedAtMs = stamped ? frame.acknowledged_at_ms : WallClockMs();
}

UploadStep CommunicationCtrl::AcknowledgedFrameStep(const MachineFrame& frame, const std::string& machine,
                                                const PortIdentity& port)
{
    UploadStep step;
    const std::string card = LowerCaseCard(FrameCardNumber(frame.text, frame.protocol_version));
    step.What = ResultText({.Card = card, .Machine = machine, .Port = port.Name, .MemberToBeNamed = true});
    step.Machine = machine;
    step.Port = port.Name;
    step.PortDevice = port.Device;
    AcknowledgementStamps(frame, step.Order, step.AcknowledgedAtMs);
    step.ResultFrame = frame.text;
    step.FrameProtocol = frame.protocol_version;
    return step;
}

bool CommunicationCtrl::LookupInFlight() const
{
    return answerPending_ && (RequestId == REQ_RESULT_MEMBER || RequestId == REQ_RESULT_LAST_VISIT);
}

bool CommunicationCtrl::StartResultLookup(std::uint64_t nowMs, std::optional<std::uint64_t>& wakeAtMs)
{
    if (unlisted_.empty())
        return false;
    const UnlistedResult& first = unlisted_.front();
    if (first.DueAtMs > nowMs) {
        // In their order: a later one of the machine waits for the first.
        wakeAtMs = std::min(wakeAtMs.value_or(first.DueAtMs), first.DueAtMs);
        return false;
    }
    if (!ServerTablesRead()) {
        // The exercise is found by the machines and activities the start-up
        // chain reads: without them none would be, and the result dropped.
        const std::uint64_t again = nowMs + kTablesLookAgainMs;
        wakeAtMs = std::min(wakeAtMs.value_or(again), again);
        return false;
    }
    lookupPerson_.reset();
    lookupSecondTried_ = false;
    lookupEntry_ = first.Entry;
    if (connectedServer_ != LinkServer::Primary)
        SwitchToPrimaryServer();
    IssueGet(REQ_RESULT_MEMBER, kUserByShortCardPath, PercentEncode(first.Card));
    return true;
}

bool CommunicationCtrl::LookedUpResultWaits() const
{
    return !unlisted_.empty() && unlisted_.front().Entry == lookupEntry_;
}

std::optional<UploadStep> CommunicationCtrl::GiveAwaiting(std::uint64_t entry)
{
    const auto found = std::find_if(unlisted_.begin(), unlisted_.end(),
                                    [entry](const UnlistedResult& result) { return result.Entry == entry; });
    if (found == unlisted_.end())
        return std::nullopt;
    // A lookup of it under way finds it gone (LookedUpResultWaits).
    UploadStep step = std::move(found->Kept);
    unlisted_.erase(found);
    return step;
}

void CommunicationCtrl::SettleAwaitingResults()
{
    if (!Person || !ServerTablesRead())
        return;  // their own lookups settle them
    SettleAwaitingOf(Card, *Person, OnSecondServer() ? LinkServer::Secondary : LinkServer::Primary,
                     "the login of its card at " + MachineText());
}

void CommunicationCtrl::SettleAwaitingOf(const std::string& card, const webPerson& member, LinkServer server,
                                         const std::string& namedBy, UploadBook::Entry lookedUp)
{
    // Oldest first, wherever each waits: each takes the first exercise
    // still to do at its own machine, so her results land on her visit's
    // exercises in the order their machines were told they were received,
    // whichever lookup or login named her first.
    std::vector<std::pair<UploadBook::Entry, UploadHolder*>> awaiting = Book().AwaitingOf(card);
    const auto listed = [&awaiting](UploadBook::Entry entry) {
        return std::any_of(awaiting.begin(), awaiting.end(), [entry](const auto& held) { return held.first == entry; });
    };
    // The looked-up one is in the book under its card; were it not, it is
    // settled all the same rather than looked up again and again.
    if (lookedUp != 0 && !listed(lookedUp))
        awaiting.insert(awaiting.begin(), {lookedUp, this});
    for (const auto& [entry, holder] : awaiting) {
        std::optional<UploadStep> step = holder != nullptr ? holder->GiveAwaiting(entry) : std::nullopt;
        if (!step)
            continue;
        UnlistedResult result;
        result.Kept = std::move(*step);
        result.Card = card;
        result.Entry = entry;
        if (entry != lookedUp) {
            LogInfo("Result of " + ResultText({.Card = card, .Machine = result.Kept.Machine, .Port = result.Kept.Port}) +
                    " awaiting its member: " + namedBy + " names member " + std::to_string(member.id) +
                    " and their last visit");
        }
        // The member as the result's own machine sees them.
        webPerson own(member);
        own.SetLoginFrame(result.Kept.ResultFrame, result.Kept.FrameProtocol);
        SettleUnlisted(std::move(result), own, server);
    }
}

void CommunicationCtrl::LeaveUnlisted(UnlistedResult& result, bool taken)
{
    Book().Leave(result.Entry);
    result.Entry = 0;
    if (spool_ == nullptr || result.Kept.RecordName.empty())
        return;
    if (taken)
        spool_->Drop(result.Kept);
    else
        spool_->LeftForNextStart(result.Kept);  // says whether it is on disk
}

void CommunicationCtrl::HandleResultMemberAnswer()
{
    if (!LookedUpResultWaits()) {
        lookupPerson_.reset();
        return;  // settled by a login of its card meanwhile
    }
    const UnlistedResult& first = unlisted_.front();
    std::string why;
    const auto root = ParseAnswerRoot(Answer, &why);
    if (!root) {
        ResultLookupFailed("the member answer is unreadable (" + why + ")");
        return;
    }
    // The machine fields come from the result frame, whose head is the
    // login frame's.
    if (ParsePerson(lookupPerson_, first.Card, first.Kept.ResultFrame, first.Kept.FrameProtocol, *root)) {
        IssueGet(REQ_RESULT_LAST_VISIT, kLastVisitPath,
                 PercentEncode(std::to_string(lookupPerson_->id)) + kLastVisitOnly);
        return;
    }
    if (!lookupSecondTried_ && SecondaryServerConfigured) {
        lookupSecondTried_ = true;
        SwitchToSecondaryServer();
        IssueGet(REQ_RESULT_MEMBER, kUserByCardPath, PercentEncode(first.Card));
        return;
    }
    DropUnlisted("the server knows no member of that card");
}

void CommunicationCtrl::HandleResultVisitAnswer()
{
    if (!LookedUpResultWaits() || !lookupPerson_) {
        lookupPerson_.reset();
        return;  // settled by a login of its card meanwhile
    }
    std::string why;
    const auto root = ParseAnswerRoot(Answer, &why);
    if (!root) {
        ResultLookupFailed("the last-visit answer is unreadable (" + why + ")");
        return;
    }
    webPerson& member = *lookupPerson_;
    const bool none = Answer.size() < kShortestVisitAnswer || ChildCount(*root) == 0;
    if (!none && (!ParseVisit(ChildAt(*root, 0), false, member) || !member.current_visit)) {
        DropUnlisted("the last visit of member " + std::to_string(member.id) + " cannot be read");
        return;
    }
    if (!none && VisitOfAnotherMember(*member.current_visit, member.id)) {
        // Taken as no visit: the result never goes on another member's exercise.
        DropUnlisted(OtherMembersVisitText("last visit", *member.current_visit, member.id) + ", not used: member " +
                     std::to_string(member.id) + " has no visit of their own");
        return;
    }
    if (!none && !ServerTablesRead()) {
        // Gone since the lookup began (a start-up chain begun again).
        ResultLookupFailed("the server's machines and activities are not read yet");
        return;
    }
    if (none)
        member.current_visit.reset();
    // Her other results waiting for their lookup (at this link, another, or
    // for a link of their own) settle with it, in their order: a later one
    // must not take the exercise of an earlier one whose lookup is slower.
    const std::string card = unlisted_.front().Card;
    const UploadBook::Entry lookedUp = unlisted_.front().Entry;
    const std::unique_ptr<webPerson> found = std::move(lookupPerson_);
    SettleAwaitingOf(card, *found, OnSecondServer() ? LinkServer::Secondary : LinkServer::Primary,
                     "the lookup of another result of its card at " + MachineText(), lookedUp);
}

void CommunicationCtrl::SettleUnlisted(UnlistedResult result, webPerson& member, LinkServer server)
{
    const std::string memberText = "member " + std::to_string(member.id);
    const auto drop = [&](const std::string& why) {
        LogDroppedUnlisted(result, result.Kept.Machine, result.Kept.Port, why);
        LeaveUnlisted(result, true);
    };
    if (!member.current_visit) {
        drop(memberText + " has no visit");
        return;
    }
    const std::string visitText = std::to_string(member.current_visit->id);
    if (member.current_visit->logout != 0) {
        drop("the last visit of " + memberText + " is closed");
        return;
    }
    if (VisitStartedAfter(*member.current_visit, result.Kept.AcknowledgedAtMs)) {
        drop("the open visit " + visitText + " of " + memberText +
             " started after the result was acknowledged (its own visit is no longer open)");
        return;
    }
    MarkHeldActivities(member, server);
    // The exercise a login hands out at this machine: the visit's first one
    // still to do there (those whose result is held are done).
    const webTrProgActivity* activity =
        member.machine_family != 0 ? FindOpenMachineActivity(member, member.machine_family) : nullptr;
    if (activity == nullptr) {
        drop("the open visit " + visitText + " of " + memberText + " holds no exercise still to do at this machine");
        return;
    }
    member.activity_sent = activity->id;
    std::optional<PendingUpload> upload;
    const bool readable =
        DecodeResult(member, server, result.Frame(), result.Card, result.Kept.Order, result.Kept.AcknowledgedAtMs, upload);
    if (!readable || !upload) {
        LeaveUnlisted(result, true);  // dropped (logged)
        return;
    }
    // Its own machine and port, whichever link settled it.
    upload->Machine = result.Kept.Machine;
    upload->Port = result.Kept.Port;
    upload->PortDevice = result.Kept.PortDevice;
    upload->Identity = result.Kept.Identity;
    LogInfo("Result of " + ResultText({.Card = result.Card, .Machine = result.Kept.Machine}) + ": the server names " +
            memberText + ", visit activity " + upload->ActivityPath + " of their open visit");
    // The upload is written over its frame's record, in one rename: a crash
    // at any moment leaves the frame or the upload, never both, and its
    // request leaves only once the upload is on disk.
    const std::string frameRecord = std::exchange(result.Kept.RecordName, std::string());
    QueueUpload(std::move(*upload), frameRecord);
    LeaveUnlisted(result, true);
    SendExerciseEnded(result.Frame(), server);
}

void CommunicationCtrl::ResultLookupFailed(const std::string& why)
{
    if (!LookedUpResultWaits()) {
        lookupPerson_.reset();
        return;  // settled by a login of its card meanwhile
    }
    UnlistedResult& first = unlisted_.front();
    lookupPerson_.reset();
    const std::string machine = WideToUtf8(LinkId);
    const std::string where = ResultText({.Card = first.Card, .Machine = machine});
    const std::uint64_t now = TickCountMs();
    if (BackToThePauseCutShort(first, lastTry_, now)) {
        if (answerStatusCode_ == 0 || http_status::IsOutage(answerStatusCode_))
            PromptAgainLater(first, first.PromptServer, now);
        LogWarning("Result of " + where + ": its member could not be looked up at once either (" + why +
                   "); next attempt in " + std::to_string(first.DueAtMs - now) + " ms");
        return;
    }
    ++first.Attempts;
    if (lastTry_) {
        LogWarning("Result of " + where + ": its member could not be looked up at the stop (" + why + ")");
        LeaveUnlisted(first, false);
        if (first.Kept.RecordName.empty())
            LogError("Result of " + where + " lost: it was not kept on disk");
        unlisted_.pop_front();
        return;
    }
    if (first.Attempts >= retryPolicy_.MaxAttempts) {
        LogError("Result of " + where + " given up: its member could not be looked up after " +
                 std::to_string(first.Attempts) + " attempts (" + why + ")");
        LeaveUnlisted(first, true);
        unlisted_.pop_front();
        return;
    }
    first.DueAtMs = now + DoublingPause(first.Attempts, retryPolicy_.FirstPauseMs, retryPolicy_.LongestPauseMs);
    // After an outage, ended early when its server answers any request
    // again (as a held result's pause is); a server that answered the
    // lookup otherwise keeps the pause.
    first.PromptOnAnswer = answerStatusCode_ == 0 || http_status::IsOutage(answerStatusCode_);
    if (first.PromptOnAnswer) {
        SpacePrompts(first, now);
        first.PromptServer = connectedServer_ == LinkServer::Secondary ? LinkServer::Secondary : LinkServer::Primary;
        WaitForServerAnswer(first.PromptServer);
    }
    LogWarning("Result of " + where + ": its member could not be looked up (" + why + "); next attempt in " +
               std::to_string(first.DueAtMs - now) + " ms");
}

void CommunicationCtrl::LogDroppedUnlisted(const UnlistedResult& result, std::string_view machine,
                                           std::string_view port, const std::string& why)
{
    LogWarning("Result of " + ResultText({.Card = result.Card, .Machine = machine, .Port = port}) +
               " dropped after its acknowledgement: " + why);
}

void CommunicationCtrl::DropUnlisted(const std::string& why)
{
    if (unlisted_.empty())
        return;
    LogDroppedUnlisted(unlisted_.front(), WideToUtf8(LinkId), Port, why);
    LeaveUnlisted(unlisted_.front(), true);
    unlisted_.pop_front();
    lookupPerson_.reset();
}
