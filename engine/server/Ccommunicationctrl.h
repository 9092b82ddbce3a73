// One link to the gym server. A link owns a hidden message window and an
// HTTPS exchange thread; every step of the server protocol is a request the
// link issues and the handling of its answer in OnServerAnswer, and a chain
// runs as long as each step issues the next request. Result codes go to the
// owner's window as WM_COMM_RESULT (code, the link's id read as hex).
//
// Three kinds of link: the start-up link (id "1", port "0") that runs the
// start-up chain; a port's idle link ("FFFF"), which sends nothing; and a
// machine's link (its MachineKey), for card logins and result uploads.
//
// Every request gets a tag; an answer is handled only as the answer of the
// request that asked for it, and an answer to a request that has since been
// replaced by another is dropped.
//
// A server error is never read as data: an answer outside 2xx, or a 2xx
// without a body where the step reads one, is a failed exchange (a log line
// names the step and the status; a login then ends without a refusal, so the
// member may tap again). Only the equipment record's "Invalid" refusal and
// the available activities' own status check read an error answer; a visit
// close needs no body, and the result upload judges every status itself.
//
// A machine's link runs the card login (member, the day's programmes, last
// visit, visit opening or closing, then the login reply or a refusal queued
// for the machine) and the result upload. A result the machine was told was
// received is not lost: an upload the server did not take (failed exchange,
// time-out, or any answer that does not say the result itself is at fault:
// an account refused, a wrong address, a proxy, time, a server error; the
// table is UploadStatus.h) stays with the link and is tried again with a
// growing pause; with a spool set it is also kept on disk until the server
// took it. While one result waits out its pause after the server answered
// it, the link's other results go ahead, one exchange at a
// time, each to its own pause when it fails, so that one result the server
// keeps refusing holds back no other. An exchange that got no answer at all
// (no connection, time-out) pauses the whole link instead, with a pause that
// grows while such failures follow one another: a server out of reach gets
// one attempt per pause, however many results wait. A result held for an
// outage is tried at once, once, when its server answers any request of the
// program again (ServerAnswers.h); the link's pause for no answer ends then
// too, and the results it held back go with it. A result's failed attempts
// are kept in its record, so that its tries go on across starts. The order between
// results is kept by the book of uploads (UploadBook.h), which the link asks:
// the results of one visit activity keep their order, across links and
// results kept from an earlier run, and the newest wins: an older one still
// waiting is dropped, with a line, and hands the newer its visit close; an
// older one whose exchange runs is let end (and then not tried again) while
// the newer waits; a visit's close waits for every other result of the visit
// the engine holds. A result whose member the link does not list goes to
// another link of the machine that lists it (KeptLinks::RouteResult); where
// none does, the link asks the server for the member of its card and their
// last visit, as a login does, and puts it on that visit's first exercise
// still to do at the machine, with every other result of the card waiting
// for its member, oldest first (a login of the card settles them so too).
// An exercise whose result the book holds counts as done there and at every
// login, and a login's close of a visit the book holds results of goes with
// the newest of them. Only a result that cannot
// be uploaded (no member of that card or no exercise of theirs it fits, as
// the server says, no data points, refused by the server as a result it will
// never take, or given up after its last attempt) is otherwise dropped, with
// a log line. A login waits while an upload's or a lookup's exchange runs, so
// neither request is taken for the other, and, bounded, while the results the
// program before this one left are taken over into the book
// (UploadBook::HandOverPending), so that one of its member's goes first.
//
// A login's reply is for the port that asked: when the link moves to another
// owner window (its port went and the link is kept, or a new controller of
// the port took it back), the replies still queued, a login waiting to start
// and a login under way are dropped, each with a log line naming the machine
// and the card; the answers of a dropped login end it without a reply. A
// reply whose notice cannot be posted (no owner window) is dropped too.
//
// A member stays listed (the reply went out, the result is still to come)
// for KEPT_MEMBER_LINK_LIMIT from the login at most, the span a kept link
// stays for its members: the link's own wake-up drops one listed longer,
// whether its port runs or not, and the list holds MAX_LISTED_MEMBERS at most
// (the one listed first goes first), each with a log line naming machine,
// card and port. An expired member is no work:
// the machine's address may then be taken by a machine of another type.
//
// Everything here runs on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/machine_link/MachineLink.h"
#include "engine/server/Ccommunicationthread.h"
#include "engine/server/Cretrytimerthread.h"
#include "engine/server/ExchangeFailureText.h"
#include "engine/server/KeptLinks.h"
#include "engine/server/StartupBackoff.h"
#include "engine/server/UploadBook.h"
#include "engine/server/UploadStep.h"
#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "platform/http/Http.h"
#include "platform/json/Json.h"
#include "platform/log/RepeatedFailure.h"
#include "platform/messages/Messages.h"
#include "platform/sync/Sync.h"

// Request ids: the step whose answer a link waits for.
inline constexpr int REQ_EQUIPMENT_ASLOGGED = 1001;
inline constexpr int REQ_AVAILABLE_ACTIVITIES = 0;
inline constexpr int REQ_MACHINES = 65;
inline constexpr int REQ_USER_BY_CARD = 1;
inline constexpr int REQ_TRAININGS_TODAY = 2;
inline constexpr int REQ_LAST_VISIT = 3;
inline constexpr int REQ_VISIT_CREATE = 777;
inline constexpr int REQ_VISIT_CLOSE = 778;
inline constexpr int REQ_RESULT_ACTIVITY = 109;
inline constexpr int REQ_RESULT_VISIT_UPDATE = 102;
// The close of a stale visit that ends a login (no new visit follows): its
// answer has nothing to do, and must not be taken for another step.
inline constexpr int REQ_STALE_VISIT_CLOSE = 779;
// A result whose member no link lists: the member of its card, then their
// last visit, as a login finds them.
inline constexpr int REQ_RESULT_MEMBER = 110;
inline constexpr int REQ_RESULT_LAST_VISIT = 111;
// No request issued yet.
inline constexpr int REQ_NONE = -1;

// Result codes a link posts to its owner.
inline constexpr WPARAM COMM_START_DONE = 678;
inline constexpr WPARAM COMM_FAILED = -1;
inline constexpr WPARAM COMM_REPLY_QUEUED = 1;
inline constexpr WPARAM COMM_ERROR_REPLY_QUEUED = -11;
inline constexpr WPARAM COMM_VISIT_CLOSED = 11;

// Times the second server may fail during start-up before the start-up goes
// on without it (the ports open on the primary server alone); it is then
// tried again in the background.
inline constexpr int SECOND_SERVER_START_ATTEMPTS = 3;

// The link's own wake-up (a result upload to try again).
inline constexpr unsigned WM_COMM_RETRY = WM_APP + 601;

// How long the login reply built for a member may be handed out again for the
// same card and login frame: ages below 61 s, counted in whole seconds.
inline constexpr std::int64_t CACHED_REPLY_SECONDS = 60;

// When a result upload the server did not take is tried again: the pause
// doubles from the first to the longest; after the last attempt the result is
// given up (with a log line). The defaults try for about a day.
struct UploadRetryPolicy {
    std::uint32_t FirstPauseMs = 5000;
    std::uint32_t LongestPauseMs = 15 * 60 * 1000;
    int MaxAttempts = 100;
};

// A monotonic millisecond clock (only differences count).
using MonotonicClockMs = std::function<std::uint64_t()>;

// The most members one link lists at its machine: far more than log in at
// one machine within KEPT_MEMBER_LINK_LIMIT and walk away without a result,
// each holds a few KiB.
inline constexpr std::size_t MAX_LISTED_MEMBERS = 32;

// How long a member stays listed without a result, and how many a link lists
// (tests shorten them).
struct ListedMemberBounds {
    std::chrono::milliseconds Limit = KEPT_MEMBER_LINK_LIMIT;
    std::size_t MaxListed = MAX_LISTED_MEMBERS;
};

// How long a login waits for the results the program before this one left
// to be taken over (UploadBook::HandOverPending): a look at the folder takes
// milliseconds; past this the login goes on, with a log line, before the
// machine gives up on its reply.
inline constexpr std::uint64_t LOGIN_WAITS_FOR_HAND_OVER_MS = 5000;
// How often a waiting login looks whether the take-over has ended.
inline constexpr std::uint64_t HAND_OVER_LOOK_AGAIN_MS = 50;

// The most results one link holds in memory alone while it looks their
// members up on the server: one per exercise of its machine, far more than
// come in the longest outage the retries span. Those on disk beyond it (the
// folder's own bound holds them) wait their turn.
inline constexpr std::size_t MAX_UNLISTED_RESULTS = 64;

class ResultSpool;

class CommunicationCtrl : public MachineLink, public UploadHolder {
public:
    // Reads the settings file anew (a settings save reaches every link made
    // after it), makes the link's window and starts its exchange thread on
    // the primary server.
    CommunicationCtrl(std::wstring id, std::string port);
    // Stops the thread (an exchange under way runs to its end), then releases
    // the owner's window (a second release elsewhere does nothing).
    ~CommunicationCtrl() override;
    CommunicationCtrl(const CommunicationCtrl&) = delete;
    CommunicationCtrl& operator=(const CommunicationCtrl&) = delete;

    // A new owner window: the link's port went, or a new controller of the
    // port took it; what it held for its last port's logins is dropped
    // (see above).
    void SetOwnerWindow(WindowHandle window) override;
    void SetPrimaryServer(std::wstring address, std::wstring user, std::wstring password);
    void SetSecondaryServer(std::wstring address, std::wstring user, std::wstring password);

    // --- start-up chain ---------------------------------------------------
    // Asks the server the link points at for this installation's equipment
    // record; the chain then loads the available activities and the machines
    // list and ends with COMM_START_DONE, or with COMM_FAILED at the first
    // step that fails.
    void RequestEquipment();
    void RequestAvailableActivities();
    // Runs the chain on the second server. When the link cannot be pointed at
    // it, or it refuses the equipment record, the second server is dropped for
    // the run; when it fails SECOND_SERVER_START_ATTEMPTS times it is left out
    // and tried again in the background (SecondServerRetry). Either way
    // COMM_START_DONE is posted, and the ports open on the primary server.
    void InitSecondaryServer();
    // The same chain on the second server while the machine links run: the
    // server in use and the active tables are left alone; when the chain
    // ends with the machines list the second server is used again.
    void LoadSecondServerInBackground();
    // At the end of the start-up: the primary server in use again, with its
    // tables active.
    void RestorePrimaryServer();

    // --- server switching -------------------------------------------------
    // Re-point this link at the other server; on success the process-wide
    // server in use and the active tables follow.
    void SwitchToSecondaryServer();
    void SwitchToPrimaryServer();

    // The pause the front end waits after COMM_FAILED before it calls
    // RequestEquipment again: the first pause of the policy, doubling up to
    // the longest while the same step fails the same way; a failure of
    // another kind or an answer of the failing step starts again from the
    // first. Its failure line says the same pause.
    std::uint32_t StartupRetryPauseMs() const;
    void SetStartupRetryPolicy(StartupBackoff::Policy policy) { startupBackoff_.SetPolicy(policy); }
    // Whether the start-up waits after a failed step, why (the failure's
    // log line without its repeat counts) and when the next try goes; for a
    // status text. Not failing once a step that failed has answered.
    const StartupWait& StartupWaiting() const { return startupWait_; }
    // The kind of the last failed start-up step (server, request, status):
    // the background tries of the second server go on doubling while it
    // stays the same.
    const std::string& LastStartupFailureKind() const { return lastStartupFailureKind_; }

    // True from a request until its answer has been handled: a retry must not
    // restart a chain that is still running.
    bool RequestPending() const { return answerPending_; }
    int CurrentRequestId() const { return RequestId; }
    LinkServer ConnectedServer() const { return connectedServer_; }
    // The lParam of this link's posts: its id read as a hexadecimal number.
    LPARAM LinkIdNumber() const override { return linkIdNumber_; }
    const std::wstring& Id() const { return LinkId; }
    const std::string& PortName() const { return Port; }
    // The port the link serves, with the USB interface and place its results
    // carry (UploadStep::PortDevice). A kept link taken back by its adapter under
    // another name moves to that name.
    PortIdentity PortOf() const { return {Port, portDevice_}; }
    void SetPort(const PortIdentity& port);
    WindowHandle Window() const { return LinkWindow; }
    // The answer of the last exchange handled.
    const std::wstring& LastAnswer() const { return Answer; }

    // The per-machine-type accounts from the settings file (kept, never used
    // by a request).
    struct MachineAccounts {
        std::string BikeUser, BikePass;
        std::string TreadmillUser, TreadmillPass;
        std::string UpperUser, UpperPass;
        std::string CrossUser, CrossPass;
        std::string RecumbentUser, RecumbentPass;
    };
    const MachineAccounts& Accounts() const { return accounts_; }

    // Machine-type tables.
    static int ActivityCodeForMachine(std::string_view machineType);
    static std::wstring MachineName(std::string_view machineType);
    // A member's name for event texts: last name, blank, first name.
    static std::wstring PersonDisplayName(const webPerson& person);
    // A result frame as acknowledged at `machine` on `port`, kept as such
    // until the server names its member (UploadStep::ResultFrame): stamped
    // with the frame's own stamps when it was kept at its acknowledgement,
    // else now.
    static UploadStep AcknowledgedFrameStep(const MachineFrame& frame, const std::string& machine,
                                            const PortIdentity& port);
    // The frame's order and acknowledgement stamps when it was kept at its
    // acknowledgement, else new ones.
    static void AcknowledgementStamps(const MachineFrame& frame, std::uint64_t& order,
                                      std::int64_t& acknowledgedAtMs);

    // --- card login -------------------------------------------------------
    // A card login at the link's machine. `card` is the card number (lower
    // case), `loginFrame` the frame with the protocol version it was read
    // under. When the same card comes with the same frame less than 61 s
    // after its member was read, `reply` receives the reply built then and
    // the server is not asked; otherwise `reply` is left alone and the login
    // reply or refusal is queued and announced with WM_COMM_RESULT later.
    void LoginByCard(const std::string& card, const MachineFrame& loginFrame, const std::string& machineType,
                     std::string& reply) override;

    // --- result upload ----------------------------------------------------
    // A result frame (already acknowledged to the machine) of a member logged
    // in here: decoded into the member's visit activity and put to the server
    // that knew the member, then the visit when all its activities are done.
    // False when the frame cannot be read (nothing else happens); a result
    // that has nothing to upload is dropped with a log line and gives true.
    bool UploadResult(const MachineFrame& resultFrame) override;

    // --- reply queue and persons list -------------------------------------
    // Queues a frame for the machine; false (nothing queued) when an equal
    // frame already waits.
    bool PushMachineReply(const std::string& frame);
    // The oldest queued frame, removed from the queue; "" when none waits.
    std::string PopMachineReply() override;
    // Lists a member to whom the machine's reply went (read now, on the
    // server this link points at); a listed member of the same card is
    // replaced, and beyond the most listed the one listed first goes.
    void AddPerson(std::unique_ptr<webPerson> person);
    // The link's refusal ('E') for the stored login frame, by the protocol
    // version it was read under; none for a frame too short for it.
    std::optional<std::string> BuildRefusalFrame() const;

    // For the owner's and the tests' eyes.
    std::size_t ReplyCount() const;
    std::size_t PersonCount() const;
    const webPerson* ListedPerson(std::size_t index) const;
    // True when a member listed here came with a login of this card.
    bool ListsCard(const std::string& card) const;
    const webPerson* CurrentPerson() const { return Person.get(); }
    // A member of the card is listed, logged in while the link served a port
    // that may have been `port` (MayBeSamePort).
    bool ListsCardLoggedAt(const std::string& card, const PortIdentity& port) const;
    // Results not yet taken by the server, those whose member is still
    // being looked up included.
    std::size_t PendingUploadCount() const { return uploads_.size() + unlisted_.size(); }
    // Listed members count while they have not expired.
    bool HasWorkPending() const override {
        return PendingUploadCount() > 0 || RequestPending() || loginDeferred_ || ReplyCount() > 0 ||
               UnexpiredPersonCount() > 0;
    }
    // At a stop: every upload waiting out its retry pause is tried now (the
    // server may be back), one after another as the link gets free. From
    // then on a failed attempt waits out no pause: a result the server
    // answered is left for the next start (kept on disk) and the others are
    // still tried; an exchange with no answer leaves all of them at once.
    void RetryUploadsNow();
    // Nothing more will be tried: no result is left, or (after
    // RetryUploadsNow) each one left is waiting for the next start.
    bool UploadsSettled() const;

    // Where the link keeps its results on disk from their acknowledgement
    // until the server took them; none: in memory only. The spool outlives
    // the link.
    void SetResultSpool(ResultSpool* spool) { spool_ = spool; }
    // A result kept on disk by an earlier run, to be sent by this link;
    // `entry`: its entry in the book of uploads when it has one already.
    // True when it waits on disk for its turn behind the results of its
    // machine waiting for their members (MAX_UNLISTED_RESULTS): no line says
    // so here, the caller says how many did, once for all it handed over.
    bool AdoptKeptUpload(UploadStep step, UploadBook::Entry entry = 0);
    // The book of every upload of the engine, which orders this link's
    // results with those of other links and those waiting for a link; it
    // outlives the link. Set before the first result; none set: a book of
    // the link's own.
    void SetUploadBook(UploadBook* book) { book_ = book != nullptr ? book : &ownBook_; }

    // The links kept past their port's close and those of open ports: a
    // result whose member this link does not list goes to another link of
    // the machine that lists it (KeptLinks::RouteResult) before the server
    // is asked for its member. They outlive the link.
    void SetKeptLinks(const KeptLinks* kept) { keptLinks_ = kept; }

    // Asked by the book of uploads (UploadHolder).
    void Replaced(std::uint64_t entry, const std::string& newerWhat) override;
    void Wake() override;
    void TakeClose(std::uint64_t entry, const std::string& visitPath, const std::string& visitBody) override;
    std::optional<UploadStep> GiveAwaiting(std::uint64_t entry) override;

    // Limits of this link's exchanges (tests shorten them).
    void SetExchangeTimeouts(const HttpTimeouts& timeouts);
    // The clock of the cached reply and of the listed members' expiry (tests
    // step it).
    void SetMonotonicClock(MonotonicClockMs clock);
    void SetListedMemberBounds(const ListedMemberBounds& bounds);
    void SetUploadRetryPolicy(const UploadRetryPolicy& policy) { retryPolicy_ = policy; }

private:
    // A member to whom the machine's reply went, with the monotonic time it
    // was read and the server that knew it (where its result goes).
    struct PersonEntry {
        PersonEntry(std::unique_ptr<webPerson> member, std::uint64_t readAtMs, LinkServer server, std::string card)
            : Member(std::move(member)), ReadAtMs(readAtMs), Server(server), Card(std::move(card)) {}
        std::unique_ptr<webPerson> Member;
        std::uint64_t ReadAtMs = 0;
        LinkServer Server = LinkServer::Primary;
        // The card of the login that found the member, as the card reader
        // read it: the member's result and a repeated login come with it,
        // whether or not the server lists it among the member's cards.
        std::string Card;
        // The port the link served when the member was listed (a kept link
        // taken back moves to another port's name).
        PortIdentity LoggedAt;
    };
    static bool Holds(const PersonEntry& entry, const std::string& card);

    // One result on its way to the server, and its tries.
    struct PendingUpload : UploadStep {
        UploadBook::Entry Id = 0;  // its entry in the book of uploads
        std::uint64_t DueAtMs = 0;  // TickCountMs
        // A newer result of the same visit activity came while this one's
        // exchange ran: it goes when the exchange ends, whatever its outcome.
        bool Superseded = false;
        // The stop's last try failed for this result: it waits for the next
        // start, the link's other results are still tried.
        bool LeftForNextStart = false;
        // Its visit update waits for another result of the visit (said once).
        bool VisitWaitSaid = false;
        // A try failed for an outage: the next 2xx answer of its server to
        // any request ends its pause, once.
        bool PromptOnAnswer = false;
        // That prompt's try is under way: the end of the pause it cut
        // short, which a failed prompt try goes back to (uncounted).
        std::optional<std::uint64_t> PromptedFromDueMs;
        // Once a prompted try failed for an outage again: the next prompt
        // comes no earlier than this (a first pause after the last try;
        // PromptAgainLater, SpacePrompts).
        std::uint64_t PromptNotBeforeMs = 0;
    };
    // A result whose member no link listed, acknowledged, waiting for the
    // server to name its member and their open visit activity for the
    // machine.
    struct UnlistedResult {
        // The frame, its order and acknowledgement time, as kept on disk
        // until its upload is (UploadStep::ResultFrame).
        UploadStep Kept;
        std::string Card;
        int Attempts = 0;
        std::uint64_t DueAtMs = 0;
        // The lookup failed for an outage (no answer, 502, 503, 504): the
        // next 2xx answer of `PromptServer` to any request ends its pause.
        bool PromptOnAnswer = false;
        LinkServer PromptServer = LinkServer::Primary;
        // Set while a lookup that an answer prompted is under way: the pause
        // it cut short, which goes on should it fail.
        std::optional<std::uint64_t> PromptedFromDueMs;
        std::uint64_t PromptNotBeforeMs = 0;  // as a held upload's
        // Its entry in the book of uploads, as a result awaiting its member.
        UploadBook::Entry Entry = 0;
        MachineFrame Frame() const { return {Kept.ResultFrame, Kept.FrameProtocol}; }
    };

    // Why an upload's attempt failed: the server answered it (the result
    // waits out a pause of its own, the others go ahead), answered that it
    // is unavailable (502, 503, 504: the same, and an outage), or the
    // exchange got no answer at all (the whole link pauses; an outage).
    enum class UploadFailure { Answered, Unavailable, NoAnswer };
    using UploadIterator = std::deque<PendingUpload>::iterator;

    // A frame queued for the machine, and the card of the login it answers.
    struct QueuedReply {
        std::string Frame;
        std::string Card;
    };

    void ReadServerSettings(std::wstring& address, std::string& user, std::string& password);
    void OnServerAnswer(const WindowMessage& message);
    // Why an exchange's outcome is no answer its step may read (no answer, a
    // status outside 2xx, a 2xx without a body), or none when it is one.
    std::optional<std::string> WhyNotAnAnswer(const ExchangeOutcome& outcome) const;
    static std::string StepName(int requestId);
    // The failure path of a step: COMM_FAILED (or the start-up's count), the
    // desktop's two lines, and an upload's retry.
    void FailExchange();
    void HandleAnswerOf(ExchangeOutcome outcome);
    void HandleAnswer();

    // Runs what waits for the link to be free: a login that came while an
    // upload's exchange ran, then the uploads that are due; arms the wake-up
    // for the next one. The one place that work starts from: a call made
    // while it runs (a step it takes asks for it again) runs it once more
    // after, never inside, so that one request at a time goes.
    void RunQueuedWork();
    void RunQueuedWorkOnce();
    // A login waits while the results another program left are taken over
    // (UploadBook::HandOverPending), until LOGIN_WAITS_FOR_HAND_OVER_MS after
    // the first frame of its card at this machine, however often the machine
    // sends it again (then it goes on, with a log line). True while it
    // waits; `wakeAtMs` then says when to look again.
    bool LoginWaitsForHandOver(std::optional<std::uint64_t>& wakeAtMs);

    // Card login steps.
    void StartMemberRequest();
    void HandleMemberAnswer();
    // The parsed answer of a login step; none when the login has no member
    // any more or the answer is no JSON (logged): the login then ends.
    std::optional<JsonNode> LoginStepRoot(std::string_view what) const;
    // "; check Address (...)" for a login step's answer that could not be
    // read, where a setting is likely at fault; empty otherwise.
    std::string UnreadableAdvice() const;
    void HandleTrainingsAnswer();
    void HandleLastVisitAnswer();
    void HandleVisitCreateAnswer();
    void HandleVisitCloseAnswer();
    enum class ReplyCaller { StartableVisit, NothingHere, NewVisit };
    void ReplyStep(ReplyCaller caller);
    // The login member's visit just read (`which`: "last visit", "new visit")
    // names another member: one line says so, with `outcome`, and it is let
    // go; true. False, and nothing done, for a visit of theirs or none.
    bool LetGoOfOtherMembersVisit(std::string_view which, std::string_view outcome);
    bool SendVisitCreate();
    void SendVisitClose(int requestId);
    // Queues the link's refusal and posts COMM_ERROR_REPLY_QUEUED; false when
    // the stored login frame cannot make one (nothing queued or posted).
    bool QueueRefusal();
    void QueueLoginEvent(int eventType, int eventLevel, const std::wstring& description) const;
    // Makes the server of this link the one in use, so that the readers of
    // its answers use that server's tables.
    void UseServerOfThisLink();
    void SetServerInUse(bool second);
    bool OnSecondServer() const { return connectedServer_ == LinkServer::Secondary; }
    void AddListedPerson(PersonEntry entry);
    // Listed members: one listed longer than the limit, those not, dropping
    // those that are (logged), and the time until the next one is (none when
    // none is listed), all by the link's clock.
    bool Expired(const PersonEntry& entry, std::uint64_t nowMs) const;
    std::size_t UnexpiredPersonCount() const;
    void ExpireListedMembers();
    std::optional<std::uint64_t> MsUntilNextExpiry() const;
    // "machine 0101 (port ttyUSB0)", for log lines.
    std::string MachineText() const;
    // The replies queued (and with DropLoginWork the login waiting and the
    // login under way) go: no one waits for them any more (`why` ends their
    // log lines).
    void DropQueuedReplies(const std::string& why);
    void DropLoginWork(const std::string& why);
    static bool IsLoginRequest(int requestId);
    // The link's wake-up: at the next retry of an upload or the next expiry
    // of a listed member, whichever comes first.
    void ArmWakeUp();
    void OnWakeUp();
    void WriteReplyCount() const;
    // The number of listed members, for the desktop's counter (under Lock).
    void WritePersonCount() const;

    // Result upload steps.
    // Decodes the frame into the member's sent visit activity and builds
    // its upload (`decoded`; none when there is nothing to upload, logged);
    // `order` and `acknowledgedAtMs` as the result came. False when the
    // frame cannot be read (nothing changed): the member is not done.
    bool DecodeResult(webPerson& member, LinkServer server, const MachineFrame& frame, const std::string& card,
                      std::uint64_t order, std::int64_t acknowledgedAtMs, std::optional<PendingUpload>& decoded);
    // Every exercise of the visit is done, those whose result the book holds
    // (or the server took in this run) counted as done.
    bool VisitDoneWithHeld(const webVisit& visit, LinkServer server) const;
    // The equipment event of an exercise whose result is queued.
    void SendExerciseEnded(const MachineFrame& resultFrame, LinkServer server) const;
    // A result whose member no link lists: kept (on disk too) until the
    // server names them. `kept`: its record when an earlier run kept it.
    // True when it waits on disk for its turn, beyond the MAX_UNLISTED_RESULTS
    // the link holds.
    bool QueueUnlistedResult(const MachineFrame& frame, const std::string& card, UploadStep kept = {},
                             UploadBook::Entry entry = 0);
    // Starts the member lookup of the first unlisted result that is due;
    // false when none is (`wakeAtMs`: the earliest pause end).
    bool StartResultLookup(std::uint64_t nowMs, std::optional<std::uint64_t>& wakeAtMs);
    void HandleResultMemberAnswer();
    void HandleResultVisitAnswer();
    // The lookup under way failed (no answer, an error status): the result
    // waits out a pause and is looked up again.
    void ResultLookupFailed(const std::string& why);
    // The result the lookup under way is for is still the first waiting
    // (a login of its card may have settled it meanwhile).
    bool LookedUpResultWaits() const;
    // A result whose member the server named (`member`, with the machine
    // fields of its frame and its last visit, or none), put on that visit's
    // first exercise still to do at its machine, or dropped with a line
    // where the server says it cannot be taken: the one rule for a lookup's
    // answers and a login's of the same card.
    void SettleUnlisted(UnlistedResult result, webPerson& member, LinkServer server);
    // The login's member and last visit (none: `visitRead` false with no
    // visit) settle the results of its card awaiting their member, wherever
    // they are held, before its own exercise is chosen.
    void SettleAwaitingResults();
    // The one rule for a login's answers and a lookup's: every result of
    // `card` awaiting its member in the book (held by any link, or waiting
    // for one) is settled with `member` and their last visit, oldest first,
    // each as its own machine sees the member; a lookup of one of them under
    // way elsewhere is let go. `namedBy` says who named them in the line of
    // each, but for `lookedUp`, the result whose own lookup answered.
    void SettleAwaitingOf(const std::string& card, const webPerson& member, LinkServer server,
                          const std::string& namedBy, UploadBook::Entry lookedUp = 0);
    // The result leaves the link: its record goes (`taken`: the server took
    // it, or said it cannot), or stays for the next start.
    void LeaveUnlisted(UnlistedResult& result, bool taken);
    // The lookup's result leaves, dropped with a line saying why.
    void DropUnlisted(const std::string& why);
    // That line, for a result of `machine` acknowledged through `port`.
    static void LogDroppedUnlisted(const UnlistedResult& result, std::string_view machine, std::string_view port,
                                   const std::string& why);
    bool LookupInFlight() const;
    // The visit activities of the member's visit whose result the book holds
    // count as started: never handed out again, nor is their visit closed
    // for them.
    void MarkHeldActivities(webPerson& member, LinkServer server) const;
    void SendActivity(const PendingUpload& upload);
    void PutVisit(const PendingUpload& upload);
    void HandleUploadAnswer(long statusCode);
    // `advice`: what the status says and the settings to check, when the
    // server answered.
    void UploadAttemptFailed(UploadIterator upload, const std::string& why, UploadFailure failure,
                             const std::string& advice = {});
    // The first upload that may go now: due, not left for the next start and
    // not waiting for an older result of its visit activity; end() when none
    // may, with `wakeAtMs` the earliest pause end of those waiting.
    UploadIterator NextUploadToSend(std::uint64_t nowMs, std::optional<std::uint64_t>& wakeAtMs);
    // Queues a result (kept on disk when new, over `frameRecord`, the record
    // its frame was kept in at its acknowledgement, when there is one) and
    // sends what is due.
    void QueueUpload(PendingUpload upload, const std::string& frameRecord = {});
    // The result leaves the link (taken, refused, given up); its kept
    // record goes too.
    void EraseUpload(UploadIterator upload);
    // A replaced result's exchange failed: it leaves; when that was its
    // visit update, the visit's newer result closes the visit.
    void EraseSupersededClose(UploadIterator upload);
    // The order between results, asked of the book: a newer result of a
    // visit activity waits while an older one's exchange runs, and a visit's
    // close waits for the visit's other results.
    bool WaitsForOlder(const PendingUpload& upload) const;
    bool VisitUpdateWaits(PendingUpload& upload);
    UploadBook& Book() const { return *book_; }
    UploadIterator InFlightUpload();
    static bool IsUploadRequest(int requestId);
    bool UploadOrCloseInFlight() const;
    // Held results and their server answering again (ServerAnswers.h): the
    // address a server is known by, and the held results of that server
    // tried at once, in their order, one try each.
    std::string ServerAddress(LinkServer server) const;
    // The link's window is woken once at that server's next 2xx answer.
    void WaitForServerAnswer(LinkServer server);
    // A prompted try that failed for an outage again: prompted by the
    // server's next answer as well, no sooner than a first pause from now,
    // so that a server answering other requests while it refuses results
    // gets one try of each a pause, and the results go soon after it takes
    // them again, whatever pause their tries have reached.
    template <typename Held>
    void PromptAgainLater(Held& held, LinkServer server, std::uint64_t nowMs)
    {
        held.PromptOnAnswer = true;
        held.PromptNotBeforeMs = nowMs + retryPolicy_.FirstPauseMs;
        // Nor does the end of its own pause come sooner.
        held.DueAtMs = std::max(held.DueAtMs, held.PromptNotBeforeMs);
        WaitForServerAnswer(server);
    }
    // A counted try failed for an outage: once a prompted try was refused
    // (a server answering others while it refuses results), the next prompt
    // keeps a first pause from this try too.
    template <typename Held>
    void SpacePrompts(Held& held, std::uint64_t nowMs) const
    {
        if (held.PromptNotBeforeMs != 0)
            held.PromptNotBeforeMs = nowMs + retryPolicy_.FirstPauseMs;
    }
    void PromptHeldUploads(LinkServer server);

    // Issuing a request: sets RequestId, tags the request and hands it over.
    void IssueGet(int requestId, std::string_view head, std::string_view tail);
    void IssueSend(int requestId, std::string_view head, std::string_view tail, std::string_view method,
                   std::string_view body);
    std::uint64_t NextTag();
    void PostResult(WPARAM code);

    // Start-up steps. A step's failed exchange is noted by its handler and
    // logged when it is reported: one line naming the server, the request,
    // the status, what to check and when the next try is, and a repeat at
    // most once a minute.
    void HandleStartupOutcome(ExchangeOutcome outcome);
    FailedExchange StartupFailure(long status) const;
    void NoteStartupFailure(const FailedExchange& failure);
    void LogStartupFailureLine(const FailedExchange& failure, const std::string& next);
    // The login steps' failure line, naming what to check and a card by its
    // last two characters only; the path of the step as the line shows it.
    void NoteLoginPath(int requestId, std::string_view method, std::string_view head, std::string_view tail);
    void LogLoginFailure(const ExchangeOutcome& outcome) const;
    void StartupStepWorked();
    void HandleEquipmentAnswer();
    void HandleAvailableActivitiesAnswer();
    void HandleMachinesAnswer();
    // Logs the step's failure and posts COMM_FAILED, counting the second
    // server's failures and the pause before the next try.
    void ReportStartupFailure();
    void DropSecondServer(bool tryAgainLater);
    // The chain is loading the second server's tables.
    bool LoadingSecondServer() const;
    // After a reader of the background chain: the active tables are those
    // of the server in use again.
    void RestoreServerInUse();
    void StartupDebugLine(std::wstring_view label, std::wstring_view message) const;

    bool Reconnect(LinkServer target);
    static bool IsStartupRequest(int requestId);

    WindowHandle LinkWindow = NullWindow;
    std::unique_ptr<webPerson> Person;
    std::wstring Answer;
    MachineAccounts accounts_;
    std::unique_ptr<CommunicationThread> Thread;
    int RequestId = REQ_NONE;
    std::string Card;
    std::wstring LinkId;
    std::string MachineType;
    WindowHandle OwnerWindow = NullWindow;
    // Guards Replies and Persons; taken before the thread's exchange lock
    // when both are held.
    mutable CriticalSection Lock;
    std::deque<QueuedReply> Replies;
    std::vector<PersonEntry> Persons;
    std::string Frame;
    std::string Port;
    std::string portDevice_;
    std::wstring PrimaryHost, SecondaryHost, PrimaryUser, SecondaryUser, PrimaryPass, SecondaryPass;

    std::string caCertificateFile_;
    LPARAM linkIdNumber_ = 0;
    // The tag of the request whose answer the link waits for.
    std::uint64_t requestTag_ = 0;
    std::uint64_t lastTag_ = 0;
    bool answerPending_ = false;
    // The status class and code of the answer being handled.
    int answerStatus_ = 0;
    long answerStatusCode_ = 0;
    LinkServer connectedServer_ = LinkServer::Primary;
    // The start-up chain on the second server: running, and its failures.
    bool secondChainActive_ = false;
    int secondChainFailures_ = 0;
    // The chain runs in the background, beside the machine links.
    bool background_ = false;
    // The start-up steps' failures, by server and step.
    std::map<std::string, RepeatedFailureLog> startupFailures_;
    // The failure of the step being reported, the kind of the last one, the
    // pause before the next try and what the start-up waits for.
    std::optional<FailedExchange> lastStartupFailure_;
    std::string lastStartupFailureKind_;
    StartupBackoff startupBackoff_;
    StartupWait startupWait_;
    std::string loginMethod_;
    std::string loginPathShown_;

    // Card login: the protocol version the login frame was read under, when
    // the member was read, whether the second server was asked for this
    // login, and a login waiting for an upload's exchange to end.
    int frameProtocol_ = 2;
    std::uint64_t personReadAtMs_ = 0;
    bool secondServerTried_ = false;
    bool loginDeferred_ = false;
    // When the first frame of the deferred login's card came (TickCountMs);
    // the same login sent again while it waits keeps it.
    std::uint64_t loginCameAtMs_ = 0;
    // A login's wait for a hand-over: its card, when it ends (TickCountMs),
    // and whether it has. Kept once ended, so that the machine's sending the
    // same login again does not wait again, until the hand-over is over or
    // another card logs in.
    struct HandOverWait {
        std::string Card;
        std::uint64_t EndsMs = 0;
        bool Ended = false;
    };
    std::optional<HandOverWait> handOverWait_;
    // RunQueuedWork is running, and was asked again meanwhile.
    bool inQueuedWork_ = false;
    bool queuedWorkAgain_ = false;
    // The login under way was dropped: the answers of its steps end it.
    bool loginAbandoned_ = false;
    MonotonicClockMs monotonicMs_;
    ListedMemberBounds memberBounds_;

    // Results not yet taken by the server, oldest first, and the one whose
    // exchange runs.
    std::deque<PendingUpload> uploads_;
    // Results whose member is looked up, oldest first, and the member the
    // lookup under way has found.
    std::deque<UnlistedResult> unlisted_;
    std::unique_ptr<webPerson> lookupPerson_;
    // A result acknowledged here while the link was over its bound of
    // results waiting for their members was said to wait on disk; said
    // again only once fewer than half the bound wait.
    bool overBoundSaid_ = false;
    UploadBook::Entry lookupEntry_ = 0;
    bool lookupSecondTried_ = false;
    std::optional<std::uint64_t> uploadInFlight_;
    UploadBook ownBook_;
    UploadBook* book_ = &ownBook_;
    const KeptLinks* keptLinks_ = nullptr;
    UploadRetryPolicy retryPolicy_;
    std::unique_ptr<RetryTimerThread> retryTimer_;
    // When the next upload is due (TickCountMs), for the wake-up.
    std::optional<std::uint64_t> uploadWakeAtMs_;
    // Exchanges of uploads that got no answer, one after another, and until
    // when (TickCountMs) they hold every upload of the link back.
    int noAnswerStreak_ = 0;
    std::optional<std::uint64_t> linkPausedUntilMs_;
    // The server whose no-answer paused the link: its next answer ends it.
    LinkServer linkPausedFor_ = LinkServer::Primary;
    ResultSpool* spool_ = nullptr;
    // The stop's last try: a failed attempt leaves the results for the next
    // start (leftForNextStart_), nothing more is sent.
    bool lastTry_ = false;
    bool leftForNextStart_ = false;
};

// Tries the second server's start-up chain again in the background after the
// start-up went on without it because it did not answer: a link of its own,
// started after a pause that doubles from the first to the longest, until a
// chain ends (the second server is then used again, or it refused its record
// and stays dropped). Main thread; one at a time in the process.
class SecondServerRetry {
public:
    struct Policy {
        std::uint32_t FirstPauseMs = 30 * 1000;
        std::uint32_t LongestPauseMs = 5 * 60 * 1000;
    };
    // Starts the tries unless they run already; `failureKind` is how the
    // start-up's tries failed (a try failing so again doubles the pause).
    static void Begin(const std::string& failureKind = {});
    // Ends them (a chain under way is dropped); at a stop, and in tests.
    static void End();
    static bool Running();
    static void SetPolicy(const Policy& policy);

private:
    SecondServerRetry();
    ~SecondServerRetry();
    void OnTimer(const WindowMessage& message);
    void OnResult(const WindowMessage& message);
    void ScheduleNext(std::uint32_t pauseMs);

    WindowHandle timerWindow_ = NullWindow;
    StartupBackoff backoff_;
    RepeatedFailureLog failureLog_;
    std::unique_ptr<RetryTimerThread> timer_;
    // The link of the try under way, and its owner window (released with it).
    std::unique_ptr<CommunicationCtrl> link_;
    WindowHandle linkOwner_ = NullWindow;
    int failures_ = 0;
};

// Makes the real server links for the port controllers: a CommunicationCtrl
// with the id and port, its owner window and result spool set.
class CommunicationLinkFactory : public MachineLinkFactory {
public:
    explicit CommunicationLinkFactory(ResultSpool* spool = nullptr, ListedMemberBounds members = {})
        : spool_(spool), members_(members) {}
    std::unique_ptr<MachineLink> MakeLink(const std::wstring& id, const std::string& portName,
                                          WindowHandle ownerWindow) override;
    // Port thread: the frame kept in the spool (the spool's queue is the one
    // thing it touches).
    bool KeepAcknowledged(MachineFrame& frame, const PortIdentity& port) override;
    // Port thread: the machine's earlier results are copies no more.
    void PortOpened() override;
    void LoginAccepted(const MachineFrame& login, const PortIdentity& port) override;
    // The book of uploads and the kept links every link made is given (both
    // outlive the links).
    void SetUploadBook(UploadBook* book) { book_ = book; }
    void SetKeptLinks(const KeptLinks* kept) { kept_ = kept; }

private:
    ResultSpool* spool_;
    ListedMemberBounds members_;
    UploadBook* book_ = nullptr;
    const KeptLinks* kept_ = nullptr;
};
