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

class RecordingHolder : public UploadHolder {
public:
    void Replaced(std::uint64_t entry, const std::string& newerWhat) override { replaced[entry] = newerWhat; }
    void Wake() override { ++wakes; }
    void TakeClose(std::uint64_t entry, const std::string& visitPath, const std::string&) override
    {
        closes[entry] = visitPath;
    }
    std::map<std::uint64_t, std::string> replaced;
    std::map<std::uint64_t, std::string> closes;
    int wakes = 0;
};

// Exercise `activity` of `visit`, acknowledged `order`-th; `closes`: its
// visit's last exercise, carrying the close.
UploadStep Result(int activity, int visit, std::uint64_t order, bool closes = false,
                  LinkServer server = LinkServer::Primary)
{
    UploadStep step;
    step.What = "activity " + std::to_string(activity) + " #" + std::to_string(order);
    step.Server = server;
    step.ActivityPath = std::to_string(activity) + "/";
    step.ActivityBody = R"({"visit":)" + std::to_string(visit) + R"(,"status":"F"})";
    step.Order = order;
    if (closes) {
        step.VisitFollows = true;
        step.VisitPath = std::to_string(visit) + "/";
        step.VisitBody = R"({"id":)" + std::to_string(visit) + "}";
    }
    return step;
}

// What happens to the other results before the question.
enum class Then { Nothing, ActivityTaken, LeftForNextStart, Leaves };

struct Other {
    UploadStep step;
    Then then;
};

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
        UploadStep closing = Result(9002, 555, 1, true);
        const UploadBook::Entry close = book.Enter(closing, &link);
        book.ActivityTaken(close);
        for (Other other : c.others) {
            const UploadBook::Entry entry = book.Enter(other.step, &waiting);
            book.ReplaceOlder(entry);
            if (other.then == Then::ActivityTaken)
                book.ActivityTaken(entry);
            else if (other.then == Then::LeftForNextStart)
                book.LeftForNextStart(entry);
            else if (other.then == Then::Leaves)
                book.Leave(entry);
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
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        UploadBook book;
        RecordingHolder holder;
        const UploadBook::Entry older = book.Enter(c.other, &holder);
        UploadStep step = Result(9001, 555, 2);
        const UploadBook::Entry newer = book.Enter(step, &holder);
        if (c.otherLeaves)
            book.Leave(older);
        EXPECT_EQ(book.OlderWaits(newer), c.expected);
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
        std::vector<RecordingHolder> holders(c.before.size());
        std::vector<UploadBook::Entry> entries;
        for (std::size_t i = 0; i < c.before.size(); ++i) {
            UploadStep step = c.before[i];
            entries.push_back(book.Enter(step, &holders[i]));
        }
        UploadStep newer = c.newer;
        EXPECT_EQ(book.Replaces(newer).size(), c.replaced.size());
        RecordingHolder newHolder;
        const UploadBook::Entry entry = book.Enter(newer, &newHolder);
        EXPECT_EQ(newer.VisitFollows, c.takesACloseOver);
        if (c.takesACloseOver) {
            EXPECT_EQ(newer.VisitPath, "555/");
            EXPECT_EQ(newer.VisitBody, R"({"id":555})");
        }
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
            EXPECT_EQ(book.CloseHolderFor(Result(9001, 555, 9)), &newHolder);
        }
        EXPECT_TRUE(book.Replaces(Result(9002, 555, 4)).size() <= 1u);
    }
}

TEST(UploadBook, AResultReplacedBeforeItCameIsNotEntered)
{
    UploadBook book;
    RecordingHolder holder;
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
        EXPECT_GE(sameVisit.wakes, 1);
        EXPECT_GE(sameActivity.wakes, 1);
        EXPECT_EQ(unrelated.wakes, 0);
    }
}

}  // namespace
