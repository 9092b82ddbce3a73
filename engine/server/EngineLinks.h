// The server links a front end wires to its ports, owned in one place for
// the service and the desktop window alike: the start-up link (id "1",
// port "0"), the factory of the machine links that port controllers use,
// the links kept past their port's close while they still hold results or
// listed members (KeptLinks), the results kept on disk until the server took
// them (ResultSpool: those an earlier run left go to the link of their
// machine and port when there is one, open or kept, the port known by its
// adapter's USB interface and its place there when the record names them
// (SamePort), else through a bounded
// number of links made for them, held with the kept links until delivered),
// and the engine's end. The kept links are looked at on a timer, so their
// bounds hold while no device comes or goes.
//
// It owns the book of uploads (UploadBook): every result the engine holds is
// in it, from its acknowledgement or its take-over until the server took it
// or it was dropped, also a taken-over result still waiting for a link, so
// that the order between results holds whoever holds them. A waiting result
// of a visit whose close a link holds goes through that link, so that no
// close waits for a result that waits for a link.
//
// Main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "engine/machine_link/MachineLink.h"
#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/KeptLinks.h"
#include "engine/kept_results/ResultSpool.h"
#include "platform/messages/Messages.h"

// Results an earlier run left go through at most this many links of their
// own at a time (each a thread, a window and a connection); the others wait
// in memory, their records on disk, until one of those links has delivered.
inline constexpr std::size_t MAX_RECOVERING_LINKS = 8;
// How often the kept links are looked at: delivered ones released, those
// kept for their members alone past their limit released, waiting results
// an earlier run left given a link.
inline constexpr std::chrono::seconds KEPT_LINKS_CHECK_PERIOD{1};
// The end of the stop's limit kept for its aborts: the waits for the links
// and the events end this long before the deadline, then whatever still runs
// is aborted (an aborted exchange ends at once), so the engine is gone by it.
inline constexpr std::chrono::milliseconds STOP_ABORT_RESERVE{1000};

class EngineLinks {
public:
    // Results are kept in `keptResults` (by default beside the settings file
    // in use, taking over what was left beside the program's own).
    explicit EngineLinks(KeptResultsPlace keptResults = ResultSpool::PlaceBesideSettings());
    // Deletes the kept links (a link logs what it leaves behind).
    ~EngineLinks();
    EngineLinks(const EngineLinks&) = delete;
    EngineLinks& operator=(const EngineLinks&) = delete;

    // The link that runs the start-up chain (id "1", port "0").
    std::unique_ptr<CommunicationCtrl> MakeStartupLink() const;
    // The factory for the port controllers: each machine link it makes goes
    // to the kept links when its controller lets it go.
    MachineLinkFactory& PortLinks() { return portLinks_; }

    // Deletes the kept links that have delivered everything and list no
    // member, and those past their bounds (KeptLinks.h), then gives waiting
    // results an earlier run left a link. Also on a timer.
    void ReleaseFinished();
    // Machine links of closed ports still delivering results or listing
    // members.
    std::size_t KeptLinkCount() const { return kept_.Count(); }

    // The engine's end, once the ports and the start-up link are gone: the
    // kept links deliver, then the equipment events still queued go out,
    // until STOP_ABORT_RESERVE before the deadline; what still runs then is
    // aborted, so that it returns by the deadline. Results an earlier run
    // left that have no link yet stay on disk for the next start. Last, the
    // spool writes what is queued and lets the folder go (ResultSpool::Finish):
    // a program started after this returns takes everything over at once.
    void Shutdown(std::chrono::steady_clock::time_point deadline);
    // Results an earlier run left that wait for a link.
    std::size_t RecoveredWaiting() const { return waiting_.size(); }
    // The program ends at once, without delivering: what the spool holds is
    // written and the folder let go (ResultSpool::Finish), nothing more.
    void LetGoOfTheFolder() { spool_->Finish(); }

    const ResultSpool& Spool() const { return *spool_; }
    // The hand-over of the folder from the program before this one (the
    // service the window stops), told as the window learns of the stop
    // (ResultSpool, HandOver.h): from the stop's asking, a login waits
    // (bounded) until what that program leaves is in the book, and the
    // spool follows its hold on the folder and reads what it leaves once it
    // lets it go.
    void StopAsked() { spool_->StopAsked(); }
    void StopAnswered(HandOver::Answer answer) { spool_->StopAnswered(answer); }
    void StopRunsOn() { spool_->StopRunsOn(); }
    void StopEnded() { spool_->StopEnded(); }
    const HandOver& HandOverState() const { return spool_->HandOverState(); }
    // `whole` is called on the main thread once the book holds everything
    // the folder held for this program: its first look, and the read after
    // the program before this one let the folder go (HandOver). At once
    // when it does already; never after Shutdown. No port opens before:
    // a login there would be answered, and a copy judged, without it.
    void WhenBookWhole(std::function<void()> whole);
    const UploadBook& Book() const { return *book_; }

private:
    // A result an earlier run left, waiting for a link, and its book entry.
    struct Waiting {
        UploadStep Step;
        UploadBook::Entry Entry = 0;
    };
    // The results taken over that wait for a link, as the book sees them:
    // a newer result replaces one of them.
    class WaitingResults : public UploadHolder {
    public:
        explicit WaitingResults(EngineLinks& engine) : engine_(engine) {}
        void Replaced(std::uint64_t entry, const std::string& newerWhat) override;
        // They wait for a link, on the timer, nothing else.
        void Wake() override {}
        void TakeClose(std::uint64_t entry, const std::string& visitPath, const std::string& visitBody) override;
        std::optional<UploadStep> GiveAwaiting(std::uint64_t entry) override;

    private:
        // The waiting result of this entry; end() when none.
        std::deque<Waiting>::iterator Find(std::uint64_t entry);

        EngineLinks& engine_;
    };

    // Results an earlier run kept: each to the link of its machine and port
    // (MAX_RECOVERING_LINKS made for them at most), in their order; at the
    // end of a hand-over the logins waiting for it go on.
    void SendRecovered(std::vector<UploadStep> steps);
    void EnterRecovered(std::vector<UploadStep> steps);
    // Gives the waiting results a link, as far as the bound allows.
    void SendWaiting();

    // Outlives every link that writes to it.
    std::unique_ptr<ResultSpool> spool_;
    // Outlives every link that asks it.
    std::unique_ptr<UploadBook> book_;
    WaitingResults waitingResults_{*this};
    // Declared before the factories that hand links to it.
    KeptLinks kept_;
    CommunicationLinkFactory serverLinks_;
    KeepingLinkFactory portLinks_;
    // Results an earlier run left, oldest first, that have no link yet.
    std::deque<Waiting> waiting_;
    bool stopping_ = false;
    // Those waiting for the book to be whole, and the look at it while they
    // do.
    std::vector<std::function<void()>> bookWholeWaiters_;
    std::unique_ptr<RepeatingTick> bookLook_;
    void LookAtBook();
    // Deleted first: it calls ReleaseFinished.
    std::unique_ptr<RepeatingTick> check_;
};
