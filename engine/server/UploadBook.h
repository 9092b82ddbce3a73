// The book of uploads: every result the engine holds, from the moment it
// holds it (acknowledged by a machine, or taken over from an earlier run,
// those still waiting for a link included) until the server took it or it
// was dropped. It alone keeps the order between results: which older result
// of a visit activity still waits, whether a visit's close may go, and which
// result a newer one replaces. Holders (a server link, or the engine's list
// of taken-over results waiting for a link) keep their own results and ask
// the book through the calls below; no holder reads another's queue. When
// something a result waits for changes, the book wakes the holders it
// concerns. It does not send, keep on disk or log: holders do.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/server/UploadStep.h"

// Who holds results in the book.
class UploadHolder {
public:
    virtual ~UploadHolder() = default;
    // A newer result of the same visit activity was entered and has taken
    // this one's visit close over: drop this one (its record too), or, while
    // its exchange runs, let that end and drop it then.
    virtual void Replaced(std::uint64_t entry, const std::string& newerWhat) = 0;
    // Something one of its results waits for has changed: look again.
    virtual void Wake() = 0;
    // A login found this result's visit to be closed: the result closes it
    // after its activity (keep the change on disk too).
    virtual void TakeClose(std::uint64_t entry, const std::string& visitPath, const std::string& visitBody) = 0;
    // A result awaiting its member (EnterAwaiting) is settled by a login of
    // its card, whose answers name the member and the visit: handed over
    // (out of the holder's queue, its record left as it is), or none when
    // the holder has it no more. An answer to a lookup of it under way is
    // then let go.
    virtual std::optional<UploadStep> GiveAwaiting(std::uint64_t /*entry*/) { return std::nullopt; }
};

// May a visit's close go now.
enum class VisitCloseAnswer {
    Go,
    // Another result of the visit may still be taken by the server.
    Waits,
    // Only results left for the next start (still on disk) wait.
    WaitsForNextStart,
};

// How many visit activities whose result the server took the book
// remembers: far more than a day of a gym's exercises.
inline constexpr std::size_t kMaxTakenActivities = 10000;

class UploadBook {
public:
    using Entry = std::uint64_t;

    UploadBook() = default;
    UploadBook(const UploadBook&) = delete;
    UploadBook& operator=(const UploadBook&) = delete;

    // A newer result of the step's visit activity is in the book: the step
    // (kept from an earlier run) was replaced before it came; it is not to
    // be entered or sent.
    bool NewerKnown(const UploadStep& step) const;
    // The results of the step's visit activity in the book that it replaces
    // (older and not yet replaced), oldest first.
    std::vector<Entry> Replaces(const UploadStep& step) const;
    // Enters a result held by `holder` (NewerKnown is false). It takes over
    // the visit close of a result it replaces, so that the visit is closed
    // after the newest result: the step is changed then.
    Entry Enter(UploadStep& step, UploadHolder* holder);
    // Tells the holders of the results the entry replaces (Replaced); keep
    // the newer result on disk first, so that a kill leaves one of them.
    void ReplaceOlder(Entry entry);
    // A result of this visit activity (the server's, and its path) is in
    // the book, or the server took one (in this run, or before it as the
    // taken-before memory says): the server may still show it open, yet it
    // is not to be handed out again.
    bool HoldsActivity(LinkServer server, const std::string& activityPath) const;
    // A visit a login closes (the step's server, VisitPath and VisitBody)
    // while the book holds results of it: the newest of them closes it after
    // its activity (TakeClose), or one already does. False when the book
    // holds none that can: the close may go now.
    bool TakeVisitClose(const UploadStep& close);
    // The entry's visit update is on its way to the server (`sending`), or
    // back waiting: a close under way stays with its result, a newer result
    // of the activity does not take it over.
    void CloseSending(Entry entry, bool sending);
    // Another holder has the result now (a taken-over result got a link).
    void Move(Entry entry, UploadHolder* holder);

    // A result whose member the server is still to name (its frame, no
    // activity yet), acknowledged with `card` (lower case): in the book from
    // its acknowledgement, so that a login of the card settles it before
    // its own exercise is chosen. It has no visit activity and orders no
    // other result until then; settled, it leaves and its upload enters.
    Entry EnterAwaiting(const UploadStep& step, const std::string& card, UploadHolder* holder);
    // The results of the card awaiting their member, oldest first, with
    // their holders.
    std::vector<std::pair<Entry, UploadHolder*>> AwaitingOf(const std::string& card) const;

    // An older result of the entry's visit activity is still in the book
    // (its exchange runs): the entry waits for it to leave.
    bool OlderWaits(Entry entry) const;
    // The entry's visit close, its activity taken.
    VisitCloseAnswer MayCloseVisit(Entry entry) const;
    // A holder, other than `besides`, of a visit close that waits for
    // results of the step's visit; nullptr when none. Such a result goes
    // through that holder, so that no close waits for a result that waits
    // for a link.
    UploadHolder* CloseHolderFor(const UploadStep& step, const UploadHolder* besides = nullptr) const;

    // The server took the entry's activity; its visit close is left.
    void ActivityTaken(Entry entry);
    // The entry waits for the next start (kept on disk) and is tried no
    // more in this run.
    void LeftForNextStart(Entry entry);
    // The entry has left its holder (taken, dropped, given up).
    void Leave(Entry entry);

    std::size_t Count() const { return entries_.size(); }

    // Another program's results are being taken over (the first look at
    // the folder at the start, or the hand-over when the program before
    // this one ended), and may still come: until they are in the book, a
    // login could be handed an exercise one of them takes. Holders with a
    // login waiting for that
    // ask here, and are woken (Wake) when what it took over is in the book
    // (one that found nothing tells no one: they look again on their own).
    void SetHandOverPending(std::function<bool()> pending) { handOverPending_ = std::move(pending); }
    bool HandOverPending() const { return handOverPending_ && handOverPending_(); }
    void WaitForHandOver(UploadHolder* holder);
    // A holder that goes waits for nothing any more.
    void StopWaiting(UploadHolder* holder);
    // The results a hand-over took over are in the book: the holders that
    // waited are woken, once.
    void HandOverReached();

    // Whether the server took a result of a visit activity before this run
    // (the kept results' taken-last memory): such an exercise is done too.
    void SetTakenBefore(std::function<bool(const std::string& activityKey)> takenBefore) {
        takenBefore_ = std::move(takenBefore);
    }

private:
    struct Record {
        UploadHolder* Holder = nullptr;
        std::string ActivityKey;
        std::string VisitKey;  // empty when neither the body nor the close names the visit
        std::uint64_t Order = 0;
        bool ClosesVisit = false;
        std::string VisitPath;
        std::string VisitBody;
        std::string What;
        std::string Card;  // of a result awaiting its member
        bool ActivityTaken = false;
        bool CloseSending = false;
        bool Replaced = false;
        bool Left = false;
    };
    using Index = std::map<std::string, std::vector<Entry>>;

    // Wakes the holders of the other results of the entry's visit activity
    // and visit.
    void WakeAround(const Record& record) const;
    static void Unindex(Index& index, const std::string& key, Entry entry);

    std::map<Entry, Record> entries_;
    Index byActivity_;
    Index byVisit_;
    Index byCard_;
    // The visit activities whose result the server took in this run, the
    // newest kMaxTakenActivities (an activity id is never given twice).
    std::set<std::string> taken_;
    std::deque<std::string> takenInOrder_;
    std::function<bool(const std::string&)> takenBefore_;
    std::function<bool()> handOverPending_;
    std::set<UploadHolder*> handOverWaiters_;
    Entry last_ = 0;
};

// The visit a result belongs to, by server: the one its activity body names,
// else the one it closes; empty when neither says.
std::string UploadVisitKey(const UploadStep& step);

// The log line of a result dropped because NewerKnown holds.
std::string ReplacedBeforeItCameLine(const UploadStep& step);
