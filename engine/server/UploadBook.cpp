// The book of uploads (see the header).
#include "engine/server/UploadBook.h"

#include <algorithm>
#include <utility>

#include "engine/kept_results/KeptRecord.h"
#include "platform/json/Json.h"

// The key of the visit a step belongs to is its server's prefix plus the integer "visit" of the
// activity body with a slash, else VisitPath. For example, body {"visit":42} on the primary gives
// "primary 42/". It is empty when neither is there, and such an entry is then not indexed by
// visit.
std::string UploadVisitKey(const UploadStep& step)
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

// True when any entry of the same visit activity, replaced or not, has a higher Order than the
// step.
bool UploadBook::NewerKnown(const UploadStep& step) const
{
    const auto found = byActivity_.find(VisitActivityKey(step));
    if (found == byActivity_.end())
        return false;
    return std::any_of(found->second.begin(), found->second.end(),
                       [&](Entry other) { return entries_.at(other).Order > step.Order; });
}

// Entries of the same visit activity that are not yet replaced and have a lower Order, oldest
// first.
std::vector<UploadBook::Entry> UploadBook::Replaces(const UploadStep& step) const
{
    std::vector<Entry> older;
    const auto found = byActivity_.find(VisitActivityKey(step));
    if (found == byActivity_.end())
        return older;
    for (const Entry other : found->second) {
        const Record& record = entries_.at(other);
        if (!record.Replaced && record.Order < step.Order)
            older.push_back(other);
    }
    std::sort(older.begin(), older.end(),
              [this](Entry a, Entry b) { return entries_.at(a).Order < entries_.at(b).Order; });
    return older;
}

UploadBook::Entry UploadBook::Enter(UploadStep& step, UploadHolder* holder)
{
    // The visit is closed after the newest result.
    for (const Entry older : Replaces(step)) {
        const Record& record = entries_.at(older);
        // A close already on its way stays with its result: the visit is
        // not closed twice.
        if (record.ClosesVisit && !record.CloseSending && !step.VisitFollows) {
            // Older entries come oldest first, so the oldest eligible close is the one carried
            // over; later ones are skipped because VisitFollows is already set.
            step.VisitFollows = true;
            step.VisitPath = record.VisitPath;
            step.VisitBody = record.VisitBody;
        }
    }
    Record record;
    record.Holder = holder;
    record.ActivityKey = VisitActivityKey(step);
    record.VisitKey = UploadVisitKey(step);
    record.Order = step.Order;
    record.ClosesVisit = step.VisitFollows;
    record.VisitPath = step.VisitPath;
    record.VisitBody = step.VisitBody;
    record.What = step.What;
    record.ActivityTaken = step.ActivityTaken;
    // Ids count up from 1, so 0 never names an entry; TakeVisitClose uses 0 as none.
    const Entry entry = ++last_;
    byActivity_[record.ActivityKey].push_back(entry);
    if (!record.VisitKey.empty())
        byVisit_[record.VisitKey].push_back(entry);
    entries_.emplace(entry, std::move(record));
    return entry;
}

// Indexed only by card, so lookups by visit activity or by visit do not reach it.
UploadBook::Entry UploadBook::EnterAwaiting(const UploadStep& step, const std::string& card, UploadHolder* holder)
{
    Record record;
    record.Holder = holder;
    record.Order = step.Order;
    record.What = step.What;
    record.Card = card;
    const Entry entry = ++last_;
    byCard_[card].push_back(entry);
    entries_.emplace(entry, std::move(record));
    return entry;
}

std::vector<std::pair<UploadBook::Entry, UploadHolder*>> UploadBook::AwaitingOf(const std::string& card) const
{
    std::vector<std::pair<Entry, UploadHolder*>> awaiting;
    const auto found = byCard_.find(card);
    // An empty card matches nothing, even if entries were filed under it.
    if (card.empty() || found == byCard_.end())
        return awaiting;
    for (const Entry entry : found->second)
        awaiting.emplace_back(entry, entries_.at(entry).Holder);
    // Sorted by Order, lowest first.
    std::sort(awaiting.begin(), awaiting.end(), [this](const auto& a, const auto& b) {
        return entries_.at(a.first).Order < entries_.at(b.first).Order;
    });
    return awaiting;
}

void UploadBook::ReplaceOlder(Entry entry)
{
    const auto newer = entries_.find(entry);
    if (newer == entries_.end())
        return;
    // Copied before any holder callback runs, since a callback may change the book.
    const std::string what = newer->second.What;
    const auto found = byActivity_.find(newer->second.ActivityKey);
    if (found == byActivity_.end())
        return;
    // Collected first, then marked: a holder's callback may change the list being walked.
    std::vector<Entry> older;
    for (const Entry other : found->second) {
        const Record& record = entries_.at(other);
        if (other != entry && !record.Replaced && record.Order < newer->second.Order)
            older.push_back(other);
    }
    for (const Entry other : older) {
        // A holder may let a result leave at once: look it up each time.
        const auto record = entries_.find(other);
        if (record == entries_.end())
            continue;
        // A replaced entry no longer closes the visit; Enter gave an eligible close to the newer
        // step.
        record->second.Replaced = true;
        record->second.ClosesVisit = false;
        if (record->second.Holder != nullptr)
            record->second.Holder->Replaced(other, what);
    }
}

bool UploadBook::HoldsActivity(LinkServer server, const std::string& activityPath) const
{
    UploadStep step;
    step.Server = server;
    step.ActivityPath = activityPath;
    const std::string key = VisitActivityKey(step);
    // Held now, taken in this program (the bounded taken_ set), or reported taken by the
    // takenBefore_ callback when one is set.
    return byActivity_.contains(key) || taken_.contains(key) || (takenBefore_ && takenBefore_(key));
}

bool UploadBook::TakeVisitClose(const UploadStep& close)
{
    const std::string key = UploadVisitKey(close);
    const auto found = byVisit_.find(key);
    if (key.empty() || found == byVisit_.end())
        return false;
    // The newest unreplaced entry whose activity is not taken yet and that has a holder to hand
    // the close to.
    Entry newest = 0;
    for (const Entry other : found->second) {
        const Record& record = entries_.at(other);
        if (record.Replaced)
            continue;
        if (record.ClosesVisit)
            return true;  // it closes the visit after the others already
        if (!record.ActivityTaken && record.Holder != nullptr &&
            (newest == 0 || record.Order > entries_.at(newest).Order))
            newest = other;
    }
    if (newest == 0)
        return false;
    // The close is remembered on the record too, so Enter can pass it on to a newer result of the
    // same visit activity.
    Record& record = entries_.at(newest);
    record.ClosesVisit = true;
    record.VisitPath = close.VisitPath;
    record.VisitBody = close.VisitBody;
    record.Holder->TakeClose(newest, close.VisitPath, close.VisitBody);
    return true;
}

// While a close is sending, Enter does not move it to a newer result.
void UploadBook::CloseSending(Entry entry, bool sending)
{
    if (const auto record = entries_.find(entry); record != entries_.end())
        record->second.CloseSending = sending;
}

// Moves the entry to another holder; an unknown entry is ignored.
void UploadBook::Move(Entry entry, UploadHolder* holder)
{
    if (const auto record = entries_.find(entry); record != entries_.end())
        record->second.Holder = holder;
}

// True when any entry of the same visit activity, replaced ones included, has a lower Order.
bool UploadBook::OlderWaits(Entry entry) const
{
    const auto record = entries_.find(entry);
    if (record == entries_.end())
        return false;
    const std::vector<Entry>& same = byActivity_.at(record->second.ActivityKey);
    return std::any_of(same.begin(), same.end(),
                       [&](Entry other) { return entries_.at(other).Order < record->second.Order; });
}

// Other entries of the same visit that are neither taken nor replaced hold the close back. None
// gives Go, all of them left for the next start gives WaitsForNextStart, and anything else gives
// Waits. For example, two waiting with one left gives Waits.
VisitCloseAnswer UploadBook::MayCloseVisit(Entry entry) const
{
    const auto record = entries_.find(entry);
    if (record == entries_.end() || record->second.VisitKey.empty())
        return VisitCloseAnswer::Go;
    bool waits = false;
    bool allLeft = true;
    for (const Entry other : byVisit_.at(record->second.VisitKey)) {
        const Record& then = entries_.at(other);
        // Replaced results are not taken, their newer one counts.
        if (other == entry || then.ActivityTaken || then.Replaced)
            continue;
        waits = true;
        allLeft = allLeft && then.Left;
    }
    if (!waits)
        return VisitCloseAnswer::Go;
    return allLeft ? VisitCloseAnswer::WaitsForNextStart : VisitCloseAnswer::Waits;
}

// The first holder, other than besides, of an entry that closes this visit and has not left for
// the next start; among several, the order of entering decides.
UploadHolder* UploadBook::CloseHolderFor(const UploadStep& step, const UploadHolder* besides) const
{
    const std::string key = UploadVisitKey(step);
    const auto found = byVisit_.find(key);
    if (key.empty() || found == byVisit_.end())
        return nullptr;
    for (const Entry other : found->second) {
        const Record& record = entries_.at(other);
        if (record.ClosesVisit && !record.Left && record.Holder != nullptr && record.Holder != besides)
            return record.Holder;
    }
    return nullptr;
}

void UploadBook::ActivityTaken(Entry entry)
{
    const auto record = entries_.find(entry);
    if (record == entries_.end())
        return;
    record->second.ActivityTaken = true;
    // Each key is remembered once; beyond kMaxTakenActivities the oldest remembered key is
    // forgotten first, so taken_ stays bounded.
    if (taken_.insert(record->second.ActivityKey).second) {
        takenInOrder_.push_back(record->second.ActivityKey);
        if (takenInOrder_.size() > kMaxTakenActivities) {
            taken_.erase(takenInOrder_.front());
            takenInOrder_.pop_front();
        }
    }
    // Holders sharing its visit activity or visit are woken to ask again; for example,
    // MayCloseVisit now skips this entry.
    WakeAround(record->second);
}

void UploadBook::LeftForNextStart(Entry entry)
{
    const auto record = entries_.find(entry);
    // Already left: nothing changes and nobody is woken again.
    if (record == entries_.end() || record->second.Left)
        return;
    record->second.Left = true;
    WakeAround(record->second);
}

void UploadBook::Leave(Entry entry)
{
    const auto found = entries_.find(entry);
    if (found == entries_.end())
        return;
    // Moved out first so its keys still serve for unindexing and waking once it is erased; its own
    // holder is woken only through other entries.
    const Record record = std::move(found->second);
    entries_.erase(found);
    Unindex(byActivity_, record.ActivityKey, entry);
    Unindex(byVisit_, record.VisitKey, entry);
    Unindex(byCard_, record.Card, entry);
    WakeAround(record);
}

void UploadBook::Unindex(Index& index, const std::string& key, Entry entry)
{
    const auto found = index.find(key);
    if (found == index.end())
        return;
    std::erase(found->second, entry);
    // Empty lists are dropped, so contains() in HoldsActivity and the finds above mean a live
    // entry.
    if (found->second.empty())
        index.erase(found);
}

void UploadBook::WakeAround(const Record& record) const
{
    std::vector<UploadHolder*> woken;
    // Each holder is woken once, however many of its entries share these keys.
    for (const Index* index : {&byActivity_, &byVisit_}) {
        const auto found = index->find(index == &byActivity_ ? record.ActivityKey : record.VisitKey);
        if (found == index->end())
            continue;
        for (const Entry other : found->second) {
            UploadHolder* holder = entries_.at(other).Holder;
            if (holder != nullptr && std::find(woken.begin(), woken.end(), holder) == woken.end())
                woken.push_back(holder);
        }
    }
    for (UploadHolder* holder : woken)
        holder->Wake();
}

std::string ReplacedBeforeItCameLine(const UploadStep& step)
{
    return "Result of " + step.What + " dropped: a newer result of the same visit activity waits";
}

void UploadBook::WaitForHandOver(UploadHolder* holder)
{
    if (holder != nullptr)
        handOverWaiters_.insert(holder);
}

void UploadBook::StopWaiting(UploadHolder* holder)
{
    handOverWaiters_.erase(holder);
}

void UploadBook::HandOverReached()
{
    // While a hand-over is still pending the waiters stay; they are woken only once none is.
    if (HandOverPending())
        return;
    // A woken holder may wait again (a later hand-over): the set is taken first.
    for (UploadHolder* holder : std::exchange(handOverWaiters_, {}))
        holder->Wake();
}
