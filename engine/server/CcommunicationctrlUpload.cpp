// The server link's result upload: a result frame decoded into its member's
// visit activity, put to the server, then the visit when it is done; what the
// server did not take waits for its retry (see Ccommunicationctrl.h).
#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/CcommunicationctrlShared.h"
#include "engine/kept_results/ResultSpool.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "engine/machine_link/LineDebugOutput.h"
#include "engine/machine_link/ResultFrame.h"
#include "engine/machine_link/Serialdataparser.h"
#include "engine/server/Ceventctrl.h"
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

// Answers to a result upload: a 2xx took it, whatever its body; a 4xx
// refused it, but for these two, which ask for another try. Any other status
// (a redirect, which is never followed, 1xx, 304, 5xx, or a code of no
// class) leaves the result where it was: it is tried again.
constexpr long kHttpClientErrorLow = 400;
constexpr long kHttpClientErrorHigh = 499;
constexpr long kHttpRequestTimeout = 408;
constexpr long kHttpTooManyRequests = 429;

bool IsRefusal(long code)
{
    return code >= kHttpClientErrorLow && code <= kHttpClientErrorHigh && code != kHttpRequestTimeout &&
           code != kHttpTooManyRequests;
}

std::string LowerAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}


// The results not yet taken of each visit activity (server and activity
// path), across all links of the process, with their order stamps. Main
// thread only.
struct ActivityUpload {
    CommunicationCtrl* Link = nullptr;
    WindowHandle Window = NullWindow;
    std::uint64_t Id = 0;
    std::uint64_t Order = 0;
};
std::map<std::string, std::vector<ActivityUpload>>& UploadsByActivity()
{
    static std::map<std::string, std::vector<ActivityUpload>> uploads;
    return uploads;
}

// The results not yet taken of each visit (server and visit path), across
// all links of the process: a visit's update waits while another result of
// the visit has not been taken. Main thread only.
std::map<std::string, std::vector<ActivityUpload>>& UploadsByVisit()
{
    static std::map<std::string, std::vector<ActivityUpload>> uploads;
    return uploads;
}

// The visit a result belongs to: the one its activity body names, else the
// one it closes; empty when neither says.
std::string VisitKeyOf(const UploadStep& step)
{
    std::string path;
    if (const std::optional<JsonNode> body = TryParseJson(step.ActivityBody); body && body->is_object()) {
        const auto visit = body->find("visit");
        if (visit != body->end() && visit->is_number_integer())
            path = std::to_string(visit->get<std::int64_t>()) + "/";
    }
    if (path.empty())
        path = step.VisitPath;
    if (path.empty())
        return {};
    return (step.Server == LinkServer::Secondary ? "second " : "primary ") + path;
}

}  // namespace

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
    PendingUpload queued;
    {
        std::scoped_lock lock(Lock);
        const auto match = std::find_if(Persons.begin(), Persons.end(),
                                        [&card](const PersonEntry& listed) { return Holds(listed, card); });
        if (match == Persons.end()) {
            LogWarning("Result of " + where + " dropped: no member logged in there with that card");
            WritePersonCount();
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
            WritePersonCount();
            return true;
        }

        PendingUpload upload;
        upload.What = what;
        upload.Server = match->Server;
        upload.ActivityPath = IdPath(member.activity_sent);
        upload.ActivityBody = WideToUtf8(BuildActivityJson(member, machineType));
        if (upload.ActivityBody.empty()) {
            // Never an empty body.
            LogError("Result of " + what + " dropped: no result body for machine type " + machineType);
            Persons.erase(match);
            WritePersonCount();
            return true;
        }
        // The decoded activity counts with its new status.
        if (member.current_visit && AllActivitiesDone(*member.current_visit)) {
            upload.VisitFollows = true;
            upload.VisitPath = IdPath(member.current_visit->id);
            upload.VisitBody = WideToUtf8(BuildVisitEndJson(*member.current_visit));
        }
        upload.Machine = WideToUtf8(LinkId);
        upload.Port = Port;
        upload.PortDevice = portDevice_;
        upload.AcknowledgedAtMs = WallClockMs();
        upload.Order = NextUploadOrder();
        server = upload.Server;
        queued = std::move(upload);
        Persons.erase(match);
        WritePersonCount();
    }
    QueueUpload(std::move(queued));

    const bool second = server == LinkServer::Secondary;
    if (EquipmentIdOf(second) > 0)
        EquipmentEventCtrl::Instance().SendExerciseEnded(MachineName(machineType) + L" Port:" + Utf8ToWide(Port), second);
    RunQueuedWork();
    return true;
}

void CommunicationCtrl::AdoptKeptUpload(UploadStep step)
{
    PendingUpload upload;
    static_cast<UploadStep&>(upload) = std::move(step);
    LogInfo("Result of " + upload.What + " kept from an earlier run: sent again");
    QueueUpload(std::move(upload));
    RunQueuedWork();
}

void CommunicationCtrl::QueueUpload(PendingUpload upload)
{
    upload.Id = ++lastUploadId_;
    upload.DueAtMs = TickCountMs();
    const std::string key = VisitActivityKey(upload);
    std::vector<ActivityUpload>& same = UploadsByActivity()[key];
    const bool newerWaits = std::any_of(same.begin(), same.end(),
                                        [&upload](const ActivityUpload& other) { return other.Order > upload.Order; });
    if (newerWaits) {
        // A result kept from an earlier run that a newer one has replaced.
        LogWarning("Result of " + upload.What + " dropped: a newer result of the same visit activity waits");
        if (spool_ != nullptr)
            spool_->Drop(upload);
        return;
    }
    // The newer result takes an older one's visit close over and is kept on
    // disk before the older one's record goes: a kill in between leaves at
    // least one of them.
    const bool visitBefore = upload.VisitFollows;
    for (const ActivityUpload& entry : same) {
        const auto older = std::find_if(entry.Link->uploads_.begin(), entry.Link->uploads_.end(),
                                        [&entry](const PendingUpload& pending) { return pending.Id == entry.Id; });
        if (older != entry.Link->uploads_.end() && older->VisitFollows && !upload.VisitFollows) {
            upload.VisitFollows = true;
            upload.VisitPath = older->VisitPath;
            upload.VisitBody = older->VisitBody;
        }
    }
    if (spool_ != nullptr && upload.RecordName.empty())
        spool_->Keep(upload);
    else if (spool_ != nullptr && upload.VisitFollows != visitBefore)
        spool_->Update(upload);
    SupersedeOlder(upload);
    UploadsByActivity()[key].push_back(ActivityUpload{this, LinkWindow, upload.Id, upload.Order});
    upload.VisitKey = VisitKeyOf(upload);
    if (!upload.VisitKey.empty())
        UploadsByVisit()[upload.VisitKey].push_back(ActivityUpload{this, LinkWindow, upload.Id, upload.Order});
    uploads_.push_back(std::move(upload));
}

void CommunicationCtrl::EraseUpload(UploadIterator upload)
{
    if (spool_ != nullptr)
        spool_->Drop(*upload);
    Unregister(*upload);
    uploads_.erase(upload);
}

void CommunicationCtrl::Unregister(const PendingUpload& upload)
{
    const std::uint64_t id = upload.Id;
    const auto visit = UploadsByVisit().find(upload.VisitKey);
    if (visit != UploadsByVisit().end()) {
        std::erase_if(visit->second,
                      [this, id](const ActivityUpload& entry) { return entry.Link == this && entry.Id == id; });
        if (visit->second.empty())
            UploadsByVisit().erase(visit);
        else
            WakeVisit(upload.VisitKey);
    }
    auto& byActivity = UploadsByActivity();
    const auto found = byActivity.find(VisitActivityKey(upload));
    if (found == byActivity.end())
        return;
    std::erase_if(found->second, [this, id](const ActivityUpload& entry) { return entry.Link == this && entry.Id == id; });
    if (found->second.empty()) {
        byActivity.erase(found);
        return;
    }
    // A newer result may have waited for this one's exchange.
    for (const ActivityUpload& entry : found->second)
        PostMessage(entry.Window, WM_COMM_RETRY, 0, 0);
}

void CommunicationCtrl::SupersedeOlder(PendingUpload& newer)
{
    const auto found = UploadsByActivity().find(VisitActivityKey(newer));
    if (found == UploadsByActivity().end())
        return;
    // Copied: dropping an older result changes the list.
    const std::vector<ActivityUpload> older = found->second;
    for (const ActivityUpload& entry : older)
        entry.Link->SupersededBy(entry.Id, newer);
}

void CommunicationCtrl::SupersededBy(std::uint64_t id, PendingUpload& newer)
{
    const auto upload = std::find_if(uploads_.begin(), uploads_.end(),
                                     [id](const PendingUpload& pending) { return pending.Id == id; });
    if (upload == uploads_.end())
        return;
    // The visit is closed after the newest result.
    if (upload->VisitFollows && !newer.VisitFollows) {
        newer.VisitFollows = true;
        newer.VisitPath = upload->VisitPath;
        newer.VisitBody = upload->VisitBody;
    }
    upload->VisitFollows = false;
    if (uploadInFlight_ == upload->Id && answerPending_) {
        // Cannot be called back: it goes when its exchange ends, and the
        // newer one waits for that.
        upload->Superseded = true;
        return;
    }
    LogWarning("Result of " + upload->What + " dropped: a newer result of the same visit activity was acknowledged (" +
               newer.What + ")");
    EraseUpload(upload);
    if (!uploads_.empty())
        PostMessage(LinkWindow, WM_COMM_RETRY, 0, 0);
}

bool CommunicationCtrl::WaitsForOlder(const PendingUpload& upload) const
{
    const auto found = UploadsByActivity().find(VisitActivityKey(upload));
    return found != UploadsByActivity().end() &&
           std::any_of(found->second.begin(), found->second.end(),
                       [&upload](const ActivityUpload& entry) { return entry.Order < upload.Order; });
}

// The visit's update goes after every other result of the visit that the
// server may still take, whichever link holds it, so that the server never
// sees an exercise of a closed visit. Results of other visits go ahead
// meanwhile. At the stop, when all it waits for are left for the next start,
// it is too (and goes after them then).
bool CommunicationCtrl::VisitUpdateWaits(PendingUpload& upload)
{
    if (!upload.ActivityTaken || !upload.VisitFollows || upload.VisitKey.empty())
        return false;
    const auto found = UploadsByVisit().find(upload.VisitKey);
    if (found == UploadsByVisit().end())
        return false;
    bool waits = false;
    bool allLeft = true;
    for (const ActivityUpload& entry : found->second) {
        if (entry.Link == this && entry.Id == upload.Id)
            continue;
        const auto other = std::find_if(entry.Link->uploads_.begin(), entry.Link->uploads_.end(),
                                        [&entry](const PendingUpload& pending) { return pending.Id == entry.Id; });
        if (other == entry.Link->uploads_.end() || other->ActivityTaken || other->Superseded)
            continue;
        waits = true;
        allLeft = allLeft && (other->LeftForNextStart || entry.Link->leftForNextStart_);
    }
    if (!waits)
        return false;
    if (lastTry_ && allLeft) {
        upload.LeftForNextStart = true;
        LogWarning("Result of " + upload.What + ": its visit update waits for another result of the visit" +
                   (upload.RecordName.empty() ? "" : "; it is kept for the next start"));
        WakeVisit(upload.VisitKey);
        return true;
    }
    if (!upload.VisitWaitSaid) {
        upload.VisitWaitSaid = true;
        LogInfo("Result of " + upload.What + ": its visit update waits until another result of the visit is taken");
    }
    return true;
}

void CommunicationCtrl::WakeVisit(const std::string& visitKey)
{
    const auto found = UploadsByVisit().find(visitKey);
    if (found == UploadsByVisit().end())
        return;
    for (const ActivityUpload& entry : found->second)
        PostMessage(entry.Window, WM_COMM_RETRY, 0, 0);
}

void CommunicationCtrl::RetryUploadsNow()
{
    lastTry_ = true;
    linkPausedUntilMs_.reset();
    const std::uint64_t now = TickCountMs();
    for (PendingUpload& upload : uploads_)
        upload.DueAtMs = std::min(upload.DueAtMs, now);
    RunQueuedWork();
}

bool CommunicationCtrl::UploadsSettled() const
{
    return leftForNextStart_ || std::all_of(uploads_.begin(), uploads_.end(),
                                            [](const PendingUpload& upload) { return upload.LeftForNextStart; });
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
        if (!WaitsForOlder(*upload) && !VisitUpdateWaits(*upload))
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
        if (!IsSuccessStatus(statusCode))
            LogWarning("Result of " + upload->What + " dropped: not taken (" + std::to_string(statusCode) +
                       "), and a newer result of the same visit activity follows");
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
            upload->DueAtMs = TickCountMs();
            if (spool_ != nullptr)
                spool_->Update(*upload);
            WakeVisit(upload->VisitKey);
        } else {
            EraseUpload(upload);
        }
        return;
    }
    if (!IsRefusal(statusCode)) {
        UploadAttemptFailed(upload, "the server answered " + std::to_string(statusCode), UploadFailure::Answered);
        return;
    }
    LogError("Result of " + upload->What + " dropped: the server refused the " +
             (visitStep ? "visit update" : "activity result") + " with " + std::to_string(statusCode) +
             (!visitStep && upload->VisitFollows ? "; the visit stays open" : ""));
    EraseUpload(upload);
}

void CommunicationCtrl::UploadAttemptFailed(UploadIterator upload, const std::string& why, UploadFailure failure)
{
    const std::string step = upload->ActivityTaken ? "visit update" : "activity result";
    const std::uint64_t now = TickCountMs();
    if (failure == UploadFailure::NoAnswer && !lastTry_) {
        // Whatever is sent next would most likely fail alike: the link holds
        // every upload back, as long as one result's pause would.
        ++noAnswerStreak_;
        linkPausedUntilMs_ =
            now + DoublingPause(noAnswerStreak_, retryPolicy_.FirstPauseMs, retryPolicy_.LongestPauseMs);
    }
    if (upload->Superseded) {
        LogWarning("Result of " + upload->What + " dropped: the " + step + " was not taken (" + why +
                   "), and a newer result of the same visit activity follows");
        EraseUpload(upload);
        return;
    }
    ++upload->Attempts;
    if (lastTry_) {
        // The stop waits out no pause: this result waits for the next start,
        // and so do the link's others when the server is out of reach.
        upload->LeftForNextStart = true;
        if (failure == UploadFailure::NoAnswer)
            leftForNextStart_ = true;
        // A visit update of another link may wait for these.
        for (const PendingUpload& left : uploads_) {
            if (left.LeftForNextStart || leftForNextStart_)
                WakeVisit(left.VisitKey);
        }
        LogWarning("Result of " + upload->What + ": the " + step + " was not taken (" + why + ")" +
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
    const std::uint64_t next = std::max(upload->DueAtMs, linkPausedUntilMs_.value_or(0));
    LogWarning("Result of " + upload->What + ": the " + step + " was not taken (" + why + "); next attempt in " +
               std::to_string(next - now) + " ms");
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
