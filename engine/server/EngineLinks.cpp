// The server links of a front end (see the header).
#include "engine/server/EngineLinks.h"

#include <algorithm>
#include <string>
#include <utility>

#include "engine/machine_link/Serialdataparser.h"
#include "engine/readers/CardMatch.h"
#include "engine/server/Ceventctrl.h"
#include "engine/settings_model/Globals.h"
#include "platform/log/Log.h"
#include "platform/text/Text.h"

namespace {

// The start-up link's id and port name.
constexpr const wchar_t* kStartupLinkId = L"1";
constexpr const char* kStartupLinkPort = "0";

// A link can reach the step's server: the primary always (a missing address
// fails every exchange alike), the second server only when its address and
// account are set, as a link reads them when it is made.
bool ServerConfigured(LinkServer server) {
    if (server == LinkServer::Primary) {
        return true;
    }
    if (server != LinkServer::Secondary) {
        return false;
    }
    return ReadServerTexts(true).Complete();
}

}  // namespace

EngineLinks::EngineLinks(KeptResultsPlace keptResults)
    : spool_(std::make_unique<ResultSpool>(std::move(keptResults),
                                           [this](std::vector<UploadStep> steps) { SendRecovered(std::move(steps)); })),
      book_(std::make_unique<UploadBook>()),
      serverLinks_(spool_.get()),
      portLinks_(serverLinks_, kept_),
      check_(std::make_unique<RepeatingTick>(KEPT_LINKS_CHECK_PERIOD, [this] { ReleaseFinished(); })) {
    // An exercise taken before this start is done, whatever the server shows.
    book_->SetTakenBefore([spool = spool_.get()](const std::string& key) { return spool->TakenBefore(key); });
    // A login waits until what the program before this one left is in the book.
    book_->SetHandOverPending([spool = spool_.get()] { return spool->HandOverState().LoginWaits(); });
    serverLinks_.SetUploadBook(book_.get());
    serverLinks_.SetKeptLinks(&kept_);
}

EngineLinks::~EngineLinks() {
    check_.reset();
    kept_.ReleaseAll();
}

std::unique_ptr<CommunicationCtrl> EngineLinks::MakeStartupLink() const {
    return std::make_unique<CommunicationCtrl>(kStartupLinkId, kStartupLinkPort);
}

void EngineLinks::ReleaseFinished() {
    kept_.ReleaseFinished();
    SendWaiting();
}

void EngineLinks::WhenBookWhole(std::function<void()> whole) {
    if (stopping_ || !whole) {
        return;
    }
    if (spool_->HandOverState().BookWhole() && bookWholeWaiters_.empty()) {
        whole();
        return;
    }
    bookWholeWaiters_.push_back(std::move(whole));
    // A look that found nothing posts nothing: looked at on a short tick.
    if (!bookLook_) {
        bookLook_ = std::make_unique<RepeatingTick>(std::chrono::milliseconds(HAND_OVER_LOOK_AGAIN_MS),
                                                    [this] { LookAtBook(); });
    } else {
        bookLook_->Resume();
    }
}

void EngineLinks::LookAtBook() {
    if (!spool_->HandOverState().BookWhole()) {
        return;
    }
    bookLook_->Pause();
    // In the order asked (one asking again from here is answered at once).
    for (std::function<void()>& whole : std::exchange(bookWholeWaiters_, {})) {
        if (stopping_) {
            return;
        }
        whole();
    }
}

void EngineLinks::SendRecovered(std::vector<UploadStep> steps) {
    if (stopping_) {
        // Taken over while the stop delivers: their records wait on disk.
        LogInfo("Stopping: " + std::to_string(steps.size()) +
                " result(s) kept from an earlier run stay on disk for the next start");
        return;
    }
    EnterRecovered(std::move(steps));
    // Every result the hand-over took is in the book: the logins that
    // waited for it go on.
    book_->HandOverReached();
}

void EngineLinks::EnterRecovered(std::vector<UploadStep> steps) {
    for (UploadStep& step : steps) {
        if (!ServerConfigured(step.Server)) {
            // Not dropped, not tried: its record stays as it is, for a start
            // where that server is set, and holds up no other result.
            LogWarning("Result of " + step.What + " kept from an earlier run is for the second server, which is not "
                       "set up: left on disk for a start where it is (" + step.RecordName + ")");
            continue;
        }
        if (step.AwaitsMember()) {
            // No visit activity yet: in the book by its card, so that a
            // login of the card settles it first; it orders other results
            // once the server named its member.
            const std::string card = LowerCaseCard(FrameCardNumber(step.ResultFrame, step.FrameProtocol));
            const UploadBook::Entry entry = book_->EnterAwaiting(step, card, &waitingResults_);
            waiting_.push_back(Waiting{std::move(step), entry});
            continue;
        }
        if (book_->NewerKnown(step)) {
            LogWarning(ReplacedBeforeItCameLine(step));
            spool_->Drop(step);
            continue;
        }
        // In the book from now on: a close of its visit waits for it, and it
        // takes an older result's visit close over (kept on disk first).
        const bool visitBefore = step.VisitFollows;
        const UploadBook::Entry entry = book_->Enter(step, &waitingResults_);
        if (step.VisitFollows != visitBefore) {
            spool_->Update(step);
        }
        waiting_.push_back(Waiting{std::move(step), entry});
        book_->ReplaceOlder(entry);
    }
    SendWaiting();
}

auto EngineLinks::WaitingResults::Find(std::uint64_t entry) -> std::deque<Waiting>::iterator {
    std::deque<Waiting>& waiting = engine_.waiting_;
    return std::find_if(waiting.begin(), waiting.end(), [entry](const Waiting& held) { return held.Entry == entry; });
}

void EngineLinks::WaitingResults::Replaced(std::uint64_t entry, const std::string& newerWhat) {
    std::deque<Waiting>& waiting = engine_.waiting_;
    const auto found = Find(entry);
    if (found == waiting.end()) {
        return;
    }
    LogWarning("Result of " + found->Step.What + " dropped: a newer result of the same visit activity was acknowledged (" +
               newerWhat + ")");
    engine_.spool_->Drop(found->Step);
    waiting.erase(found);
    engine_.book_->Leave(entry);
}

void EngineLinks::WaitingResults::TakeClose(std::uint64_t entry, const std::string& visitPath,
                                            const std::string& visitBody) {
    std::deque<Waiting>& waiting = engine_.waiting_;
    const auto found = Find(entry);
    if (found == waiting.end()) {
        return;
    }
    found->Step.VisitFollows = true;
    found->Step.VisitPath = visitPath;
    found->Step.VisitBody = visitBody;
    engine_.spool_->Update(found->Step);
}

std::optional<UploadStep> EngineLinks::WaitingResults::GiveAwaiting(std::uint64_t entry) {
    std::deque<Waiting>& waiting = engine_.waiting_;
    const auto found = Find(entry);
    if (found == waiting.end()) {
        return std::nullopt;
    }
    UploadStep step = std::move(found->Step);
    waiting.erase(found);
    return step;
}

void EngineLinks::SendWaiting() {
    // Oldest first; a result whose machine and port have no link and no room
    // for one waits, and so do the later ones of that machine and port,
    // which find no link either: each machine's results keep their order.
    // A result of a visit whose close a link holds goes through that link.
    std::size_t waitOnDisk = 0;
    for (auto waiting = waiting_.begin(); waiting != waiting_.end();) {
        UploadStep& step = waiting->Step;
        const std::wstring machine = Utf8ToWide(step.Machine);
        // The port by its adapter's USB interface and place, whatever name it has now.
        const PortIdentity port{step.Port, step.PortDevice};
        // Its member's visit activity is known already: the machine's link
        // of the port, by the one rule every result goes by.
        CommunicationCtrl* link = kept_.RouteResult(machine, port, {}).Link;
        if (link == nullptr) {
            link = dynamic_cast<CommunicationCtrl*>(book_->CloseHolderFor(step, &waitingResults_));
        }
        if (link == nullptr && kept_.RecoveringCount() < MAX_RECOVERING_LINKS) {
            auto made = std::make_unique<CommunicationCtrl>(machine, step.Port);
            made->SetPort(port);
            made->SetResultSpool(spool_.get());
            made->SetUploadBook(book_.get());
            made->SetKeptLinks(&kept_);
            link = made.get();
            kept_.Hold(std::move(made), link, true);
        }
        if (link == nullptr) {
            ++waiting;
            continue;
        }
        const UploadBook::Entry entry = waiting->Entry;
        UploadStep taken = std::move(step);
        waiting = waiting_.erase(waiting);
        waitOnDisk += link->AdoptKeptUpload(std::move(taken), entry) ? 1 : 0;
    }
    if (waitOnDisk > 0) {
        // One line for them all: thousands may be left after a long outage.
        LogWarning(std::to_string(waitOnDisk) + " result(s) kept from an earlier run wait on disk for their turn: a "
                   "link looks up the members of " + std::to_string(MAX_UNLISTED_RESULTS) + " at a time");
    }
}

void EngineLinks::Shutdown(std::chrono::steady_clock::time_point deadline) {
    // Nothing new starts from here on.
    stopping_ = true;
    check_.reset();
    bookWholeWaiters_.clear();
    bookLook_.reset();
    if (!waiting_.empty()) {
        LogInfo("Stopping: " + std::to_string(waiting_.size()) +
                " result(s) kept from an earlier run not sent yet stay on disk for the next start");
        // A close of their visits waits for them, now until the next start.
        for (const Waiting& waiting : waiting_) {
            book_->LeftForNextStart(waiting.Entry);
        }
        waiting_.clear();
    }
    const auto waitsEnd = deadline - STOP_ABORT_RESERVE;
    // Results of closed ports still on their way to the server (all ports are
    // closed by now, so every link with a result is a kept one).
    kept_.DeliverBefore(waitsEnd);
    // Their last events (an exercise ended) are queued as they go; an
    // exchange still running is aborted.
    kept_.ReleaseAll();

    // The second server's background tries, when the start-up left it out.
    SecondServerRetry::End();
    // Then the equipment events still queued (with those last ones).
    EquipmentEventCtrl::DeliverAndDestroyInstance(waitsEnd);
    // What is left is on disk, the memories too, and the lock is let go:
    // the program started after this one takes it all over at once.
    spool_->Finish();
}
