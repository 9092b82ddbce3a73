// The book of uploads' answers, as tables: whether a visit's close may go,
// whether an older result of an activity still waits, which result a newer
// one replaces (and takes the close of), who holds a visit's close, and whom
// a change wakes. Holders here record what the book tells them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/server/UploadBook.h"

namespace {

// Stands in for a link or a waiting queue that holds entries: each callback is recorded keyed by
// the entry it names, so a test can check which entry was told what.
class RecordingHolder : public UploadHolder {
public:
    // Keeps the newer result's What, so a test can match it against the step that replaced this
    // entry; a second notice for the same entry overwrites the first.
    void Replaced(std::uint64_t entry, const std::string& newerWhat) override { replaced[entry] = newerWhat; }
    void Wake() override { ++wakes; }
    // Only the visit path is kept; the third string is not recorded.
    void TakeClose(std::uint64_t entry, const std::string& visitPath, const std::string&) override
    {
        closes[entry] = visitPath;
    }
    std::map<std::uint64_t, std::string> replaced;
    std::map<std::uint64_t, std::string> closes;
    // Counts every call, and the tests only ask whether it is zero or at least one.
    int wakes = 0;
};

// Exercise `activity` of `visit`, acknowledged `order`-th; `closes`: its
// visit's last exercise, carrying the close.
UploadStep Result(int activity, int visit, std::uint64_t order, bool closes = false,
                  LinkServer server = LinkServer::Primary)
{
    // The step is built field by field, so each result in a table differs only in activity, visit,
    // order, server and whether it closes.
    UploadStep step;
    // Activity and order both go into What, so results of one exercise stay apart: Result(9001,
    // 555, 3) gives "activity 9001 #3".
    step.What = "activity " + std::to_string(activity) + " #" + std::to_string(order);
    step.Server = server;
    step.ActivityPath = std::to_string(activity) + "/";
    // The visit id appears only in the activity body (and in the close fields below): Result(9001,
    // 555, 2) gives {"visit":555,"status":"F"}.
    step.ActivityBody = R"({"visit":)" + std::to_string(visit) + R"(,"status":"F"})";
    step.Order = order;
    // Only a closing result carries the close: for visit 555 it gets VisitPath "555/" and
    // VisitBody {"id":555}, the values a newer result must hold after it takes the close over.
    if (closes) {
        step.VisitFollows = true;
        step.VisitPath = std::to_string(visit) + "/";
        step.VisitBody = R"({"id":)" + std::to_string(visit) + "}";
    }
    return step;
}

// What happens to the other results before the question.
enum class Then { Nothing, ActivityTaken, LeftForNextStart, Leaves };

// A result entered before the question, and what is done to it afterwards.
struct Other {
    UploadStep step;
    Then then;
};

// Then::Nothing makes no call; each other value maps to exactly one book call on the entry.
void Apply(UploadBook& book, UploadBook::Entry entry, Then then)
{
    if (then == Then::ActivityTaken)
        book.ActivityTaken(entry);
    else if (then == Then::LeftForNextStart)
        book.LeftForNextStart(entry);
    else if (then == Then::Leaves)
        book.Leave(entry);
}

// Each case builds a fresh book, so no state carries from one row to the next.
TEST(UploadBook, MayAVisitsCloseGo)
{
    // The close is visit 555's exercise 9002, its activity taken.
    struct Case {
        const char* what;
        std::vector<Other> others;
        VisitCloseAnswer expected;
    };
    const Case cases[] = {
        {"no other result of the visit", {}, VisitCloseAnswer::Go},
        {"another exercise of the visit is still to be taken (on a link, or waiting for one)",
         {{Result(9001, 555, 2), Then::Nothing}}, VisitCloseAnswer::Waits},
        {"that exercise was ordered before the close", {{Result(9001, 555, 0), Then::Nothing}},
         VisitCloseAnswer::Waits},
        {"that exercise's activity is taken", {{Result(9001, 555, 2), Then::ActivityTaken}}, VisitCloseAnswer::Go},
        {"that exercise has left the book", {{Result(9001, 555, 2), Then::Leaves}}, VisitCloseAnswer::Go},
        {"that exercise waits for the next start", {{Result(9001, 555, 2), Then::LeftForNextStart}},
         VisitCloseAnswer::WaitsForNextStart},
        {"one waits for the next start, another may still be taken",
         {{Result(9001, 555, 2), Then::LeftForNextStart}, {Result(9003, 555, 3), Then::Nothing}},
         VisitCloseAnswer::Waits},
        {"an exercise of another visit", {{Result(9001, 556, 2), Then::Nothing}}, VisitCloseAnswer::Go},
        {"the same visit id on the second server",
         {{Result(9001, 555, 2, false, LinkServer::Secondary), Then::Nothing}}, VisitCloseAnswer::Go},
        {"an older result of the exercise replaced by a newer one, which is taken",
         {{Result(9001, 555, 2), Then::Nothing}, {Result(9001, 555, 3), Then::ActivityTaken}}, VisitCloseAnswer::Go},
        {"a newer result of the exercise replaced an older one and is still to be taken",
         {{Result(9001, 555, 2), Then::ActivityTaken}, {Result(9001, 555, 3), Then::Nothing}},
         VisitCloseAnswer::Waits},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadBook book;
        RecordingHolder link;
        RecordingHolder waiting;
        // The close has order 1 and its activity is taken at once, so only the other results
        // decide the answer.
        UploadStep closing = Result(9002, 555, 1, true);
        const UploadBook::Entry close = book.Enter(closing, &link);
        book.ActivityTaken(close);
        // Taken by value because Enter works on a non-const step and may change it, as the
        // replacement test below shows; the table's own step stays untouched.
        for (Other other : c.others) {
            const UploadBook::Entry entry = book.Enter(other.step, &waiting);
            // ReplaceOlder runs right after each Enter, so in the last two rows the order-3 result
            // of exercise 9001 replaces the order-2 one before Apply runs.
            book.ReplaceOlder(entry);
            Apply(book, entry, other.then);
        }
        EXPECT_EQ(book.MayCloseVisit(close), c.expected);
    }
}

TEST(UploadBook, DoesAnOlderResultOfTheActivityWait)
{
    struct Case {
        const char* what;
        UploadStep other;
        bool otherLeaves;
        bool expected;
    };
    const Case cases[] = {
        {"an older result of the same exercise (its exchange runs)", Result(9001, 555, 1), false, true},
        {"the older one has left", Result(9001, 555, 1), true, false},
        {"an older result of another exercise", Result(9003, 555, 1), false, false},
        {"the same exercise on the other server", Result(9001, 555, 1, false, LinkServer::Secondary), false, false},
    };
    // Taken by value for the same reason: Enter is handed the case's step and may change it.
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        UploadBook book;
        RecordingHolder holder;
        const UploadBook::Entry older = book.Enter(c.other, &holder);
        // The newer result is order 2 of exercise 9001 on the primary server; only the first row's
        // older result matches it on exercise, server and presence.
        UploadStep step = Result(9001, 555, 2);
        const UploadBook::Entry newer = book.Enter(step, &holder);
        if (c.otherLeaves)
            book.Leave(older);
        EXPECT_EQ(book.OlderWaits(newer), c.expected);
        // Only asked while the older one is still in the book, so the check covers the direction
        // opposite to the one the table asks about.
        if (!c.otherLeaves) {
            EXPECT_FALSE(book.OlderWaits(older)) << "an older result never waits for a newer one";
        }
    }
}

TEST(UploadBook, WhichResultANewerOneReplaces)
{
    struct Case {
        const char* what;
        std::vector<UploadStep> before;  // entered first, each on its own holder
        UploadStep newer;
        std::vector<std::size_t> replaced;  // indexes into `before`
        bool takesACloseOver;
    };
    const Case cases[] = {
        {"an older result of the exercise, with the close", {Result(9002, 555, 1, true)}, Result(9002, 555, 2), {0},
         true},
        {"two older results, the first with the close", {Result(9002, 555, 1, true), Result(9002, 555, 2)},
         Result(9002, 555, 3), {0, 1}, true},
        {"an older result of another exercise of the visit", {Result(9001, 555, 1, true)}, Result(9002, 555, 2), {},
         false},
        {"an older result on the other server", {Result(9002, 555, 1, true, LinkServer::Secondary)},
         Result(9002, 555, 2), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadBook book;
        // One holder per earlier result, so each replacement notice can be traced to its own
        // entry.
        std::vector<RecordingHolder> holders(c.before.size());
        std::vector<UploadBook::Entry> entries;
        for (std::size_t i = 0; i < c.before.size(); ++i) {
            UploadStep step = c.before[i];
            entries.push_back(book.Enter(step, &holders[i]));
        }
        UploadStep newer = c.newer;
        // Asked before the newer result is entered, so it reports what the newer one would
        // replace: in the two-result row both orders 1 and 2 of exercise 9002.
        EXPECT_EQ(book.Replaces(newer).size(), c.replaced.size());
        RecordingHolder newHolder;
        // Enter itself moves a close over: the newer step comes back with VisitFollows set and the
        // visit fields copied.
        const UploadBook::Entry entry = book.Enter(newer, &newHolder);
        EXPECT_EQ(newer.VisitFollows, c.takesACloseOver);
        if (c.takesACloseOver) {
            EXPECT_EQ(newer.VisitPath, "555/");
            EXPECT_EQ(newer.VisitBody, R"({"id":555})");
        }
        // The Replaced callbacks come from this call, not from Enter; the loop below checks them.
        book.ReplaceOlder(entry);
        for (std::size_t i = 0; i < c.before.size(); ++i) {
            const bool replaced = std::find(c.replaced.begin(), c.replaced.end(), i) != c.replaced.end();
            EXPECT_EQ(holders[i].replaced.count(entries[i]), replaced ? 1u : 0u) << i;
            if (replaced) {
                EXPECT_EQ(holders[i].replaced[entries[i]], newer.What);
            }
        }
        // The newer one holds the close now, and replaces nothing a second time.
        if (c.takesACloseOver) {
            // Asking with another exercise of visit 555 finds the holder of the close, which is
            // now the newer result's holder.
            EXPECT_EQ(book.CloseHolderFor(Result(9001, 555, 9)), &newHolder);
        }
        // The replaced results no longer count: a still newer order-4 result of exercise 9002
        // would replace at most the one current entry.
        EXPECT_TRUE(book.Replaces(Result(9002, 555, 4)).size() <= 1u);
    }
}

TEST(UploadBook, AResultReplacedBeforeItCameIsNotEntered)
{
    UploadBook book;
    RecordingHolder holder;
    // With order 5 of exercise 9001 in the book, order 4 finds a newer one known, order 6 does
    // not, and exercise 9002 is unrelated.
    UploadStep newer = Result(9001, 555, 5);
    book.Enter(newer, &holder);
    struct Case {
        const char* what;
        UploadStep step;
        bool newerKnown;
    };
    const Case cases[] = {
        {"an older result of the exercise, taken over later", Result(9001, 555, 4), true},
        {"a newer one still", Result(9001, 555, 6), false},
        {"another exercise", Result(9002, 555, 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(book.NewerKnown(c.step), c.newerKnown);
    }
}

TEST(UploadBook, WhoHoldsAVisitsClose)
{
    struct Case {
        const char* what;
        UploadStep asked;
        bool closeLeftForNextStart;
        bool found;
    };
    const Case cases[] = {
        {"another exercise of the visit", Result(9001, 555, 3), false, true},
        {"an exercise of another visit", Result(9001, 556, 3), false, false},
        {"the close waits for the next start", Result(9001, 555, 3), true, false},
        {"no visit named", UploadStep{}, false, false},
    };
    // Closes held by the results waiting for a link are no way for others.
    {
        // The second argument names a holder whose closes are skipped, so with one close of visit
        // 555 on `waiting` and one on `link`, the answer is `link`.
        UploadBook book;
        RecordingHolder waiting;
        RecordingHolder link;
        UploadStep first = Result(9002, 555, 1, true);
        UploadStep second = Result(9003, 555, 2, true);
        book.Enter(first, &waiting);
        book.Enter(second, &link);
        EXPECT_EQ(book.CloseHolderFor(Result(9001, 555, 3), &waiting), &link);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadBook book;
        RecordingHolder link;
        UploadStep closing = Result(9002, 555, 1, true);
        const UploadBook::Entry close = book.Enter(closing, &link);
        if (c.closeLeftForNextStart)
            book.LeftForNextStart(close);
        // An empty step names no visit and finds no holder, and neither does a close left for the
        // next start.
        EXPECT_EQ(book.CloseHolderFor(c.asked), c.found ? &link : nullptr);
    }
}

TEST(UploadBook, AChangeWakesTheHoldersItConcerns)
{
    struct Case {
        const char* what;
        Then change;
    };
    for (const Case c : {Case{"an activity taken", Then::ActivityTaken}, Case{"left for the next start", Then::LeftForNextStart},
                         Case{"left the book", Then::Leaves}}) {
        SCOPED_TRACE(c.what);
        UploadBook book;
        // `changed` holds the entry that changes; `sameVisit` shares visit 555, `sameActivity`
        // holds a newer result of exercise 9001, and `unrelated` holds visit 556.
        RecordingHolder changed, sameVisit, sameActivity, unrelated;
        UploadStep a = Result(9001, 555, 1);
        UploadStep b = Result(9002, 555, 2, true);
        UploadStep newer = Result(9001, 555, 3);
        UploadStep other = Result(9005, 556, 4);
        const UploadBook::Entry entry = book.Enter(a, &changed);
        book.Enter(b, &sameVisit);
        book.Enter(newer, &sameActivity);
        book.Enter(other, &unrelated);
        if (c.change == Then::ActivityTaken)
            book.ActivityTaken(entry);
        else if (c.change == Then::LeftForNextStart)
            book.LeftForNextStart(entry);
        else
            book.Leave(entry);
        // At least one wake is required, not exactly one, and the holder of another visit and
        // exercise must get none.
        EXPECT_GE(sameVisit.wakes, 1);
        EXPECT_GE(sameActivity.wakes, 1);
        EXPECT_EQ(unrelated.wakes, 0);
    }
}

}  // namespace

namespace {

TEST(UploadBook, AVisitALoginClosesIsClosedAfterItsHeldResults)
{
    // The login closes visit 555; which held result closes it instead, if any.
    struct Case {
        const char* what;
        std::vector<Other> held;
        bool throughTheBook;
        // The index in `held` of the result told to close the visit; -1: none told.
        int closer;
    };
    const Case cases[] = {
        {"nothing held", {}, false, -1},
        {"a result of another visit", {{Result(9001, 556, 1), Then::Nothing}}, false, -1},
        {"the same visit on the other server",
         {{Result(9001, 555, 1, false, LinkServer::Secondary), Then::Nothing}}, false, -1},
        {"one exercise of the visit held", {{Result(9001, 555, 1), Then::Nothing}}, true, 0},
        {"two held: the newest closes it",
         {{Result(9001, 555, 1), Then::Nothing}, {Result(9003, 555, 2), Then::Nothing}}, true, 1},
        {"the newest's activity is taken already: the other closes it",
         {{Result(9001, 555, 1), Then::Nothing}, {Result(9003, 555, 2), Then::ActivityTaken}}, true, 0},
        {"every held activity is taken: the close may go now", {{Result(9001, 555, 1), Then::ActivityTaken}}, false,
         -1},
        {"one held closes the visit already", {{Result(9001, 555, 1, true), Then::Nothing}}, true, -1},
        {"waiting for the next start: it closes the visit then", {{Result(9001, 555, 1), Then::LeftForNextStart}},
         true, 0},
        {"held, then left the book", {{Result(9001, 555, 1), Then::Leaves}}, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadBook book;
        // Each held by a link of its own.
        std::vector<RecordingHolder> holders(c.held.size());
        std::vector<UploadBook::Entry> entries;
        for (Other other : c.held) {
            // The index is read before push_back runs, so the i-th held result gets holders[i].
            entries.push_back(book.Enter(other.step, &holders[entries.size()]));
            Apply(book, entries.back(), other.then);
        }
        // The login's close names only the visit, with no activity of its own.
        UploadStep close;
        close.VisitPath = "555/";
        close.VisitBody = R"({"id":555})";
        // True when the book keeps the close: either a held result is told to take it or one
        // already carries a close of the visit.
        EXPECT_EQ(book.TakeVisitClose(close), c.throughTheBook);
        for (std::size_t i = 0; i < holders.size(); ++i) {
            // A closer of -1 expects no TakeClose at all, even in the row where the book answers
            // true because a held result closes the visit already.
            const bool told = static_cast<int>(i) == c.closer;
            EXPECT_EQ(holders[i].closes.count(entries[i]), told ? 1u : 0u) << i;
            if (told) {
                EXPECT_EQ(holders[i].closes.at(entries[i]), "555/");
            }
        }
        if (c.closer >= 0) {
            // It closes the visit now: after the visit's other held results.
            book.ActivityTaken(entries[static_cast<std::size_t>(c.closer)]);
            // Every other held result must have been changed in some way; the address comparison
            // singles out the closer itself. For "two held", held[0] is still Nothing, so the
            // close must not yet be Go.
            const bool othersTaken = std::all_of(c.held.begin(), c.held.end(), [&](const Other& other) {
                return other.then != Then::Nothing || &other == &c.held[static_cast<std::size_t>(c.closer)];
            });
            EXPECT_EQ(book.MayCloseVisit(entries[static_cast<std::size_t>(c.closer)]) == VisitCloseAnswer::Go,
                      othersTaken);
        }
    }
}

TEST(UploadBook, ACloseUnderWayStaysWithItsResult)
{
    // An older result of exercise 9001 closes visit 555; its activity is
    // taken and its close is (or is not) on its way when a newer result of
    // the exercise comes.
    struct Case {
        const char* what;
        bool closeSending;
        bool closeBack;  // the close failed and waits again
        bool newerCloses;
    };
    const Case cases[] = {
        {"the close waits: the newer result takes it over", false, false, true},
        {"the close is on its way: it stays with the older result", true, false, false},
        {"the close failed and waits again: the newer result takes it over", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadBook book;
        RecordingHolder holder;
        UploadStep older = Result(9001, 555, 1, true);
        const UploadBook::Entry olderEntry = book.Enter(older, &holder);
        book.ActivityTaken(olderEntry);
        // true marks the close as on its way; the later false sends it back to waiting, as after a
        // failed send.
        if (c.closeSending)
            book.CloseSending(olderEntry, true);
        if (c.closeBack)
            book.CloseSending(olderEntry, false);
        UploadStep newer = Result(9001, 555, 2);
        book.Enter(newer, &holder);
        // Whether Enter moved the close to the newer step: not while the older one's close is
        // being sent.
        EXPECT_EQ(newer.VisitFollows, c.newerCloses);
    }
}

TEST(UploadBook, AHeldExerciseIsKnownByItsServerAndPath)
{
    UploadBook book;
    RecordingHolder holder;
    UploadStep step = Result(9001, 555, 1);
    const UploadBook::Entry entry = book.Enter(step, &holder);
    // An activity is found by server and activity path together; after Leave it is no longer held.
    EXPECT_TRUE(book.HoldsActivity(LinkServer::Primary, "9001/"));
    EXPECT_FALSE(book.HoldsActivity(LinkServer::Secondary, "9001/"));
    EXPECT_FALSE(book.HoldsActivity(LinkServer::Primary, "9002/"));
    book.Leave(entry);
    EXPECT_FALSE(book.HoldsActivity(LinkServer::Primary, "9001/"));
}

}  // namespace
