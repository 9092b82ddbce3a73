// The server link's result upload: a result frame decoded into its member's
// visit activity, put to the server, then the visit when it is done; what the
// server did not take waits for its retry (see Ccommunicationctrl.h).
#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/CcommunicationctrlShared.h"
#include "engine/readers/CardMatch.h"
#include "engine/kept_results/ResultSpool.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "engine/machine_link/LineDebugOutput.h"
#include "engine/machine_link/MachineKey.h"
#include "engine/machine_link/ResultFrame.h"
#include "engine/machine_link/Serialdataparser.h"
#include "engine/server/Ceventctrl.h"
#include "engine/server/HttpStatus.h"
#include "engine/server/ServerAnswers.h"
#include "engine/server/UploadStatus.h"
#include "engine/settings_model/ActivityBodies.h"
#include "engine/settings_model/Globals.h"
#include "engine/settings_model/VisitBodies.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"

using namespace server_link;

namespace {

constexpr const char* kVisitActivitiesPath = "mach-api/visits_activities/";

}  // namespace

// -------------------------------------------------------- result upload ---

bool CommunicationCtrl::UploadResult(const MachineFrame& resultFrame)
{
    const std::string card = LowerCaseCard(FrameCardNumber(resultFrame.text, resultFrame.protocol_version));
    const std::string machine = WideToUtf8(LinkId);
    const std::string where = ResultText({.Card = card, .Machine = machine});
    const auto listedWithCard = [this, &card] {
        return std::find_if(Persons.begin(), Persons.end(),
                            [&card](const PersonEntry& listed) { return Holds(listed, card); });
    };
    bool listed = true;
    {
        std::scoped_lock lock(Lock);
        listed = listedWithCard() != Persons.end();
    }
    if (!listed) {
        // The member may have logged in through another link of the machine
        // (adapters that swapped sockets, a port back under another name).
        const ResultRoute route =
            keptLinks_ != nullptr ? keptLinks_->RouteResult(LinkId, PortOf(), card, this) : ResultRoute{};
        if (route.ListsMember && route.Link != nullptr && route.Link != this) {
            LogInfo("Result of " + where + " (port " + Port +
                    ") goes to the server link that lists its member, of port " + route.Link->PortName());
            return route.Link->UploadResult(resultFrame);
        }
        // No link knows the member (a restart, the window, a port under a
        // new name since the login): the server does.
        QueueUnlistedResult(resultFrame, card);
        return true;
    }
    LinkServer server = LinkServer::Primary;
    std::optional<PendingUpload> upload;
    {
        std::scoped_lock lock(Lock);
        const auto match = listedWithCard();
        if (match == Persons.end()) {
            QueueUnlistedResult(resultFrame, card);
            return true;
        }
        server = match->Server;
        std::uint64_t order = 0;
        std::int64_t acknowledgedAtMs = 0;
        AcknowledgementStamps(resultFrame, order, acknowledgedAtMs);
        if (!DecodeResult(*match->Member, server, resultFrame, card, order, acknowledgedAtMs, upload))
            return false;  // the member stays listed: nothing of the frame was applied
        Persons.erase(match);
        WritePersonCount();
    }
    if (!upload) {
        // Nothing to upload (logged): its frame is not kept either.
        if (spool_ != nullptr)
            spool_->Drop(resultFrame.kept_record);
        return true;
    }
    upload->Identity = resultFrame.acknowledged_identity;
    QueueUpload(std::move(*upload), resultFrame.kept_record);
    SendExerciseEnded(resultFrame, server);
    RunQueuedWork();
    return true;
}

void CommunicationCtrl::SendExerciseEnded(const MachineFrame& resultFrame, LinkServer server) const
{
    const bool second = server == LinkServer::Secondary;
    if (EquipmentIdOf(second) <= 0)
        return;
    const std::string machineType = FrameMachineKey(resultFrame.text, resultFrame.protocol_version).substr(0, 2);
    EquipmentEventCtrl::Instance().SendExerciseEnded(MachineName(machineType) + L" Port:" + Utf8ToWide(Port), second);
}

bool CommunicationCtrl::VisitDoneWithHeld(const webVisit& visit, LinkServer server) const
{
    return std::all_of(visit.activities.begin(), visit.activities.end(), [&](const auto& activity) {
        const bool unfinished = activity->status == L"N" || activity->status == L"S";
        return !unfinished || Book().HoldsActivity(server, IdPath(activity->id));
    });
}

bool CommunicationCtrl::DecodeResult(webPerson& member, LinkServer server, const MachineFrame& frame,
                                     const std::string& card, std::uint64_t order, std::int64_t acknowledgedAtMs,
                                     std::optional<PendingUpload>& decoded)
{
    // The frame's own machine: a login of another machine may settle it.
    const std::string machine = FrameMachineKey(frame.text, frame.protocol_version);
    const std::string machineType = machine.substr(0, 2);
    const std::string where = ResultText({.Card = card, .Machine = machine});
    const ResultDecoding decoding = HandleResultReply(member, frame.text, frame.protocol_version);
    if (LineDebugEnabled()) {
        for (const std::string& line : decoding.report)
            LineDebug(LineDebugTarget::SerialMemo, DebugTimeText() + L" OUT: " + Utf8ToWide(line));
    }
    if (decoding.outcome == ResultFrameOutcome::Unreadable) {
        LogWarning("Result of " + where + " dropped: the frame cannot be read (" + decoding.error + ")");
        return false;
    }
    const int visitId = member.current_visit ? member.current_visit->id : 0;
    const std::string what =
        ResultText({.Card = card, .Machine = machine, .On = ResultName::VisitActivity{member.activity_sent, visitId}});
    if (decoding.outcome == ResultFrameOutcome::NothingToUpload) {
        LogWarning("Result of " + what + " dropped: " + NothingToUploadText(decoding));
        return true;
    }
    PendingUpload upload;
    upload.What = what;
    upload.Server = server;
    upload.ActivityPath = IdPath(member.activity_sent);
    upload.ActivityBody = WideToUtf8(BuildActivityJson(member, machineType));
    if (upload.ActivityBody.empty()) {
        // Never an empty body.
        LogError("Result of " + what + " dropped: no result body for machine type " + machineType);
        return true;
    }
    // The decoded activity counts with its new status, and an exercise whose
    // result the engine holds or the server took in this run as done (the
    // server may still show it open): the visit closes after them.
    if (member.current_visit && VisitDoneWithHeld(*member.current_visit, server)) {
        upload.VisitFollows = true;
        upload.VisitPath = IdPath(member.current_visit->id);
        upload.VisitBody = WideToUtf8(BuildVisitEndJson(*member.current_visit));
    }
    upload.Machine = WideToUtf8(LinkId);
    upload.Port = Port;
    upload.PortDevice = portDevice_;
    upload.AcknowledgedAtMs = acknowledgedAtMs;
    upload.Order = order;
    decoded = std::move(upload);
    return true;
}

bool CommunicationCtrl::AdoptKeptUpload(UploadStep step, UploadBook::Entry entry)
{
    if (step.AwaitsMember()) {
        // Kept before the server named its member: looked up now.
        const MachineFrame frame{step.ResultFrame, step.FrameProtocol};
        const std::string card = LowerCaseCard(FrameCardNumber(frame.text, frame.protocol_version));
        LogInfo("Result of " + step.What + " kept from an earlier run: its member is looked up again");
        return QueueUnlistedResult(frame, card, std::move(step), entry);
    }
    PendingUpload upload;
    static_cast<UploadStep&>(upload) = std::move(step);
    upload.Id = entry;
    // Its tries go on from the count its record kept.
    LogInfo("Result of " + upload.What + " kept from an earlier run: sent again" +
            (upload.Attempts > 0 ? " (" + std::to_string(upload.Attempts) + " of its " +
                                       std::to_string(retryPolicy_.MaxAttempts) + " attempts made)"
                                 : std::string()));
    QueueUpload(std::move(upload));
    RunQueuedWork();
    return false;
}

void CommunicationCtrl::QueueUpload(PendingUpload upload, const std::string& frameRecord)
{
    upload.DueAtMs = TickCountMs();
    if (upload.Id != 0) {
        // In the book already (taken over, it waited for a link).
        Book().Move(upload.Id, this);
        uploads_.push_back(std::move(upload));
        return;
    }
    // Its record takes the place of its frame's, written over it.
    const bool overFrame = !frameRecord.empty();
    if (overFrame)
        upload.RecordName = frameRecord;
    if (Book().NewerKnown(upload)) {
        // A result kept from an earlier run that a newer one has replaced.
        LogWarning(ReplacedBeforeItCameLine(upload));
        if (spool_ != nullptr)
            spool_->Drop(upload);
        return;
    }
    // The newer result takes an older one's visit close over and is kept on
    // disk before the older one's record goes: a kill in between leaves at
    // least one of them.
    const bool visitBefore = upload.VisitFollows;
    upload.Id = Book().Enter(upload, this);
    if (spool_ != nullptr && (upload.RecordName.empty() || overFrame))
        spool_->Keep(upload);
    else if (spool_ != nullptr && upload.VisitFollows != visitBefore)
        spool_->Update(upload);
    const UploadBook::Entry entry = upload.Id;
    uploads_.push_back(std::move(upload));
    Book().ReplaceOlder(entry);
}

void CommunicationCtrl::EraseUpload(UploadIterator upload)
{
    if (spool_ != nullptr)
        spool_->Drop(*upload);
    const UploadBook::Entry entry = upload->Id;
    uploads_.erase(upload);
    Book().Leave(entry);
}

void CommunicationCtrl::EraseSupersededClose(UploadIterator upload)
{
    // The visit update of a replaced result did not go: the newer result
    // of its visit activity closes the visit instead.
    UploadStep close;
    const bool visitStep = upload->ActivityTaken && !upload->VisitPath.empty();
    if (visitStep)
        close = *upload;
    EraseUpload(upload);
    if (visitStep)
        Book().TakeVisitClose(close);
}

void CommunicationCtrl::Replaced(std::uint64_t entry, const std::string& newerWhat)
{
    const auto upload = std::find_if(uploads_.begin(), uploads_.end(),
                                     [entry](const PendingUpload& pending) { return pending.Id == entry; });
    if (upload == uploads_.end())
        return;
    // The newer result closes the visit.
    upload->VisitFollows = false;
    if (uploadInFlight_ == upload->Id && answerPending_) {
        // Cannot be called back: it goes when its exchange ends, and the
        // newer one waits for that.
        upload->Superseded = true;
        return;
    }
    LogWarning("Result of " + upload->What + " dropped: a newer result of the same visit activity was acknowledged (" +
               newerWhat + ")");
    EraseUpload(upload);
    if (!uploads_.empty())
        Wake();
}

void CommunicationCtrl::TakeClose(std::uint64_t entry, const std::string& visitPath, const std::string& visitBody)
{
    const auto upload = std::find_if(uploads_.begin(), uploads_.end(),
                                     [entry](const PendingUpload& pending) { return pending.Id == entry; });
    if (upload == uploads_.end())
        return;
    upload->VisitFollows = true;
    upload->VisitPath = visitPath;
    upload->VisitBody = visitBody;
    if (spool_ != nullptr)
        spool_->Update(*upload);
    LogInfo("Result of " + upload->What + ": a login found its visit to be closed, which it closes after its activity");
}

void CommunicationCtrl::Wake()
{
    PostMessage(LinkWindow, WM_COMM_RETRY, 0, 0);
}

bool CommunicationCtrl::WaitsForOlder(const PendingUpload& upload) const
{
    return Book().OlderWaits(upload.Id);
}

// The visit's update goes after every other result of the visit that the
// server may still take, whoever holds it (a link, or the results taken
// over that wait for a link), so that the server never sees an exercise of a
// closed visit. Results of other visits go ahead meanwhile. At the stop,
// when all it waits for are left for the next start, it is too (and goes
// after them then).
bool CommunicationCtrl::VisitUpdateWaits(PendingUpload& upload)
{
    if (!upload.ActivityTaken || !upload.VisitFollows)
        return false;
    const VisitCloseAnswer answer = Book().MayCloseVisit(upload.Id);
    if (answer == VisitCloseAnswer::Go)
        return false;
    if (lastTry_ && answer == VisitCloseAnswer::WaitsForNextStart) {
        upload.LeftForNextStart = true;
        LogWarning("Result of " + upload.What + ": its visit update waits for another result of the visit" +
                   (upload.RecordName.empty() ? "" : "; it is kept for the next start"));
        Book().LeftForNextStart(upload.Id);
        return true;
    }
    if (!upload.VisitWaitSaid) {
        upload.VisitWaitSaid = true;
        LogInfo("Result of " + upload.What + ": its visit update waits until another result of the visit is taken");
    }
    return true;
}

void CommunicationCtrl::RetryUploadsNow()
{
    lastTry_ = true;
    linkPausedUntilMs_.reset();
    const std::uint64_t now = TickCountMs();
    for (PendingUpload& upload : uploads_)
        upload.DueAtMs = std::min(upload.DueAtMs, now);
    for (UnlistedResult& result : unlisted_)
        result.DueAtMs = std::min(result.DueAtMs, now);
    RunQueuedWork();
}

bool CommunicationCtrl::UploadsSettled() const
{
    return unlisted_.empty() &&
           (leftForNextStart_ || std::all_of(uploads_.begin(), uploads_.end(),
                                             [](const PendingUpload& upload) { return upload.LeftForNextStart; }));
}

CommunicationCtrl::UploadIterator CommunicationCtrl::NextUploadToSend(std::uint64_t nowMs,
                                                                      std::optional<std::uint64_t>& wakeAtMs)
{
    // In the order the results came. One the server keeps refusing holds
    // back no result of another visit activity; within one visit activity
    // the newest supersedes the older ones, and waits while an older one's
    // exchange runs (woken when it ends). A visit's close waits for the
    // visit's other results (VisitUpdateWaits).
    for (auto upload = uploads_.begin(); upload != uploads_.end(); ++upload) {
        if (upload->LeftForNextStart)
            continue;
        if (upload->DueAtMs > nowMs) {
            wakeAtMs = std::min(wakeAtMs.value_or(upload->DueAtMs), upload->DueAtMs);
            continue;
        }
        if (WaitsForOlder(*upload) || VisitUpdateWaits(*upload))
            continue;
        if (spool_ != nullptr && !spool_->Written(*upload)) {
            // Its record is to say first what this request does: a crash
            // once it left finds the same request on disk, never the
            // result to be judged anew.
            spool_->WakeWhenWritten(*upload, LinkWindow, WM_COMM_RETRY);
            continue;
        }
        return upload;
    }
    return uploads_.end();
}

void CommunicationCtrl::SendActivity(const PendingUpload& upload)
{
    IssueSend(REQ_RESULT_ACTIVITY, kVisitActivitiesPath, upload.ActivityPath, kMethodPut, upload.ActivityBody);
}

void CommunicationCtrl::PutVisit(const PendingUpload& upload)
{
    IssueSend(REQ_RESULT_VISIT_UPDATE, kVisitsPath, upload.VisitPath, kMethodPut, upload.VisitBody);
}

void CommunicationCtrl::HandleUploadAnswer(long statusCode)
{
    // The server answered: it is in reach again.
    noAnswerStreak_ = 0;
    const UploadIterator upload = InFlightUpload();
    uploadInFlight_.reset();
    if (upload == uploads_.end())
        return;
    const bool visitStep = upload->ActivityTaken;
    if (upload->Superseded) {
        if (!IsSuccessStatus(statusCode)) {
            LogWarning("Result of " + upload->What + " dropped: not taken (" + std::to_string(statusCode) +
                       "), and a newer result of the same visit activity follows");
            EraseSupersededClose(upload);
            return;
        }
        EraseUpload(upload);
        return;
    }
    if (IsSuccessStatus(statusCode)) {
        // Remembered beside the kept results, so that an older one of
        // another program is not sent after it.
        if (!visitStep && spool_ != nullptr)
            spool_->NoteTaken(*upload);
        // Only a result the server took closes the visit.
        if (!visitStep && upload->VisitFollows) {
            upload->ActivityTaken = true;
            upload->Attempts = 0;
            upload->PromptedFromDueMs.reset();
            upload->PromptOnAnswer = false;
            upload->DueAtMs = TickCountMs();
            if (spool_ != nullptr)
                spool_->Update(*upload);
            Book().ActivityTaken(upload->Id);
        } else {
            if (!visitStep)
                Book().ActivityTaken(upload->Id);  // done, whatever the server shows yet
            EraseUpload(upload);
        }
        return;
    }
    // Only an answer that the result itself is at fault drops it; one about
    // the account, the address, a proxy or time keeps it (UploadStatus.h).
    if (JudgeUploadStatus(statusCode).Verdict != UploadVerdict::Dropped) {
        const bool unavailable = http_status::IsOutage(statusCode);
        UploadAttemptFailed(upload, "the server answered " + std::to_string(statusCode),
                            unavailable ? UploadFailure::Unavailable : UploadFailure::Answered,
                            UploadStatusAdvice(statusCode, upload->Server));
        return;
    }
    LogError("Result of " + upload->What + " dropped: the server refused the " +
             (visitStep ? "visit update" : "activity result") + " with " + std::to_string(statusCode) + " (" +
             UploadStatusAdvice(statusCode, upload->Server) + ")" +
             (!visitStep && upload->VisitFollows ? "; the visit stays open" : ""));
    EraseUpload(upload);
}

void CommunicationCtrl::UploadAttemptFailed(UploadIterator upload, const std::string& why, UploadFailure failure,
                                            const std::string& advice)
{
    const std::string said = advice.empty() ? why + ")" : why + "): " + advice;
    const std::string step = upload->ActivityTaken ? "visit update" : "activity result";
    const std::uint64_t now = TickCountMs();
    if (failure == UploadFailure::NoAnswer && !lastTry_) {
        // Whatever is sent next would most likely fail alike: the link holds
        // every upload back, as long as one result's pause would, or until
        // that server answers again (also after a prompted try that failed:
        // the results behind the pause never had a try of their own).
        ++noAnswerStreak_;
        linkPausedUntilMs_ =
            now + DoublingPause(noAnswerStreak_, retryPolicy_.FirstPauseMs, retryPolicy_.LongestPauseMs);
        linkPausedFor_ = upload->Server;
        WaitForServerAnswer(upload->Server);
    }
    if (upload->Superseded) {
        LogWarning("Result of " + upload->What + " dropped: the " + step + " was not taken (" + why +
                   "), and a newer result of the same visit activity follows");
        EraseSupersededClose(upload);
        return;
    }
    // A close that did not go is no longer under way: a newer result may
    // take it over.
    Book().CloseSending(upload->Id, false);
    if (BackToThePauseCutShort(*upload, lastTry_, now)) {
        if (failure != UploadFailure::Answered)
            PromptAgainLater(*upload, upload->Server, now);
        LogWarning("Result of " + upload->What + ": the " + step + " was not taken at once either (" + said +
                   "; next attempt in " + std::to_string(std::max(upload->DueAtMs, linkPausedUntilMs_.value_or(0)) - now) +
                   " ms");
        return;
    }
    ++upload->Attempts;
    // The count is kept with the record: the tries a result is given count
    // across starts, and only while a program runs.
    if (spool_ != nullptr && upload->Attempts < retryPolicy_.MaxAttempts)
        spool_->Update(*upload);
    if (lastTry_) {
        // The stop waits out no pause: this result waits for the next start,
        // and so do the link's others when the server is out of reach.
        upload->LeftForNextStart = true;
        if (failure == UploadFailure::NoAnswer)
            leftForNextStart_ = true;
        // A visit update of another link may wait for these.
        for (const PendingUpload& left : uploads_) {
            if (left.LeftForNextStart || leftForNextStart_)
                Book().LeftForNextStart(left.Id);
        }
        LogWarning("Result of " + upload->What + ": the " + step + " was not taken (" + said +
                   (upload->RecordName.empty() ? "" : "; it is kept for the next start"));
        return;
    }
    if (upload->Attempts >= retryPolicy_.MaxAttempts) {
        LogError("Result of " + upload->What + " given up: the " + step + " was not taken after " +
                 std::to_string(upload->Attempts) + " attempts (" + why + ")");
        EraseUpload(upload);
        return;
    }
    upload->DueAtMs =
        now + DoublingPause(upload->Attempts, retryPolicy_.FirstPauseMs, retryPolicy_.LongestPauseMs);
    // After an outage, ended early when its server answers any request
    // again; a result the server itself refuses keeps its pause.
    upload->PromptOnAnswer = failure != UploadFailure::Answered;
    if (upload->PromptOnAnswer) {
        SpacePrompts(*upload, now);
        WaitForServerAnswer(upload->Server);
    }
    const std::uint64_t next = std::max(upload->DueAtMs, linkPausedUntilMs_.value_or(0));
    LogWarning("Result of " + upload->What + ": the " + step + " was not taken (" + said + "; next attempt in " +
               std::to_string(next - now) + " ms");
}

std::string CommunicationCtrl::ServerAddress(LinkServer server) const
{
    return WideToUtf8(server == LinkServer::Secondary ? SecondaryHost : PrimaryHost);
}

void CommunicationCtrl::WaitForServerAnswer(LinkServer server)
{
    server_answers::Wait(ServerAddress(server), LinkWindow, server == LinkServer::Secondary ? 1 : 0);
}

// After an outage the server answers a login, an event or another upload
// while held results wait out pauses of up to a quarter of an hour: they go
// now, in their order, each once (a prompt's try that fails uses none of the
// result's tries and goes back to its pause; failed for an outage, it waits
// for the next answer again, a first pause on: PromptAgainLater). The pause
// of an exchange without answer ends too: the server is in reach again, and
// the results it held back go with them, whether their own pause has ended
// or they had no try since they came to this link (taken over from an
// earlier run, or handed over by another link, while the link was paused).
void CommunicationCtrl::PromptHeldUploads(LinkServer server)
{
    const std::uint64_t now = TickCountMs();
    const bool linkPaused = linkPausedUntilMs_ && *linkPausedUntilMs_ > now && linkPausedFor_ == server;
    std::size_t prompted = 0;
    // A held one whose pause is still running goes now, once.
    const auto prompt = [&](auto& held) {
        held.PromptOnAnswer = false;
        const std::uint64_t at = std::max(now, held.PromptNotBeforeMs);
        if (held.DueAtMs > at) {
            held.PromptedFromDueMs = held.DueAtMs;
            held.DueAtMs = at;
            ++prompted;
        }
    };
    for (PendingUpload& upload : uploads_) {
        if (upload.PromptOnAnswer && upload.Server == server && !upload.LeftForNextStart)
            prompt(upload);
        else if (linkPaused && upload.Server == server && !upload.LeftForNextStart && upload.DueAtMs <= now)
            ++prompted;
    }
    // So does the lookup of a result whose member is still to be named.
    for (UnlistedResult& result : unlisted_) {
        if (result.PromptOnAnswer && result.PromptServer == server)
            prompt(result);
        else if (linkPaused && result.DueAtMs <= now)
            ++prompted;
    }
    if (prompted == 0)
        return;
    linkPausedUntilMs_.reset();
    LogInfo("Server link " + WideToUtf8(LinkId) + ": its server answers again; " + std::to_string(prompted) +
            (prompted == 1 ? " held result is" : " held results are") + " tried now");
    RunQueuedWork();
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
    return answerPending_ && (IsUploadRequest(RequestId) || RequestId == REQ_STALE_VISIT_CLOSE ||
                              RequestId == REQ_RESULT_MEMBER || RequestId == REQ_RESULT_LAST_VISIT);
}
