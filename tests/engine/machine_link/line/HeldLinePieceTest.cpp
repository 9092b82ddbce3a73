// The line's memory of a piece held for its rest, driven by tables of reads
// and their times: what is joined, held and dropped, and that the pieces of
// two frames never make one line.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/machine_link/LineState.h"
#include "engine/machine_link/ResultFrame.h"

namespace {

using Why = DroppedPiece::Why;
constexpr std::uint64_t W = HeldLinePiece::JoinWindowMs;

// One read: its bytes ("" = a read that brought nothing) at a time that is
// both the bound of its first byte and the time of its last; then what it
// gives.
struct Read {
    std::string text;
    std::uint64_t atMs;
    std::string line;                                  // the line to handle now
    std::vector<std::pair<std::string, Why>> dropped;  // pieces dropped now, in order
};

struct PieceCase {
    const char* shows;
    std::vector<Read> reads;
};

// Anna's protocol-2 result at address 01, Bo's at 02, and a login of Bo's.
const std::string RESULT = "$01R204D3C2B1A01T02080012330078X02001E78325A003C7A345800\r";
const std::string RESULT_B = "$02R208B7A6F5E01T020800123300C7X02001E7AC75A003C7A345800\r";
const std::string LOGIN = "$01L204D3C2B1A0100\r";
const std::string LOGIN_B = "$02L208B7A6F5E0100\r";
// Bo's protocol-3 result at 02.
const std::string RESULT_3B = "$02R20000000008B7A6F5E0100T020800B4330078X02001E78325A003C7A345800\r";

void Drive(const std::vector<PieceCase>& cases, const LineProtocolVersions& versions = {}) {
    for (const PieceCase& c : cases) {
        HeldLinePiece piece;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            const Read& read = c.reads[i];
            LineRead got;
            if (read.text.empty()) {
                if (std::string expired = piece.Expire(read.atMs); !expired.empty()) {
                    got.dropped.push_back({expired, Why::NoRest, {}});
                }
            } else {
                got = piece.Take(read.text, read.atMs, read.atMs, versions);
            }
            EXPECT_EQ(got.line, read.line) << c.shows << ", read " << i;
            std::vector<std::pair<std::string, Why>> dropped;
            for (const DroppedPiece& d : got.dropped) {
                dropped.emplace_back(d.text, d.why);
            }
            EXPECT_EQ(dropped, read.dropped) << c.shows << ", read " << i;
        }
    }
}

TEST(HeldLinePiece, APieceThatMayBeginAResultWaitsForItsRest) {
    Drive({
        {"a whole line passes", {{RESULT, 0, RESULT, {}}}},
        {"a result cut at 20 is joined", {{RESULT.substr(0, 20), 0, "", {}}, {RESULT.substr(20), 150, RESULT, {}}}},
        {"cut at 1, 3 and 4 too",
         {{"$", 0, "", {}},
          {RESULT.substr(1, 2), 150, "", {}},
          {"R", 300, "", {}},
          {RESULT.substr(4), 450, RESULT, {}}}},
        {"no rest within the window: dropped",
         {{RESULT.substr(0, 30), 0, "", {}}, {"", W, "", {{RESULT.substr(0, 30), Why::NoRest}}}}},
        {"a rest after the window is a line of its own",
         {{RESULT.substr(0, 30), 0, "", {}},
          {RESULT.substr(30), W + 5, RESULT.substr(30), {{RESULT.substr(0, 30), Why::NoRest}}}}},
        {"a new frame drops the piece and is read whole",
         {{RESULT.substr(0, 30), 0, "", {}}, {RESULT, 200, RESULT, {{RESULT.substr(0, 30), Why::NewFrame}}}}},
        {"a login piece waits for its rest", {{LOGIN.substr(0, 9), 0, "", {}}, {LOGIN.substr(9), 150, LOGIN, {}}}},
        {"so does an identification reply's", {{"$02I000", 0, "", {}}, {"003\r", 150, "$02I000003\r", {}}}},
        {"a login piece whose rest is no login's: dropped whole",
         {{LOGIN.substr(0, 9), 0, "", {}}, {"X0100\r", 150, "", {{LOGIN.substr(0, 9) + "X0100\r", Why::NotContinued}}}}},
        {"a piece not beginning a frame is judged by itself", {{"ab", 0, "ab", {}}}},
        {"a login cut at 3 is joined", {{"$01", 0, "", {}}, {LOGIN.substr(3), 150, LOGIN, {}}}},
        {"lower-case digits continue a frame",
         {{"$01R204d3c2b1a01X01", 0, "", {}}, {"001e78325a00\r", 100, "$01R204d3c2b1a01X01001e78325a00\r", {}}}},
    });
}

// The window counts from a piece's last byte: each further piece of the
// frame opens a new one, a read that brought nothing never does.
TEST(HeldLinePiece, TheJoinWindowRunsFromThePiecesLastByte) {
    Drive({
        {"three pauses of 0.9 s are joined, 2.7 s in all",
         {{RESULT.substr(0, 10), 0, "", {}},
          {RESULT.substr(10, 10), 900, "", {}},
          {RESULT.substr(20, 10), 1800, "", {}},
          {RESULT.substr(30), 2700, RESULT, {}}}},
        {"the window runs from the last piece",
         {{RESULT.substr(0, 30), 0, "", {}},
          {RESULT.substr(30, 10), W - 1, "", {}},
          {RESULT.substr(40), 2 * W - 2, RESULT, {}}}},
        {"an empty read at 0.9 s does not restart it: the rest at 1.5 s is a line of its own",
         {{RESULT.substr(0, 30), 0, "", {}},
          {"", 900, "", {}},
          {RESULT.substr(30), 1500, RESULT.substr(30), {{RESULT.substr(0, 30), Why::NoRest}}}}},
        {"empty reads all through the window: dropped when it ends",
         {{RESULT.substr(0, 30), 0, "", {}},
          {"", 300, "", {}},
          {"", 600, "", {}},
          {"", W - 1, "", {}},
          {"", W, "", {{RESULT.substr(0, 30), Why::NoRest}}}}},
    });
}

// Every "$" begins a frame, and only bytes that continue a held result's
// layout join it: two machines' frames never make one line.
TEST(HeldLinePiece, TheFramesOfTwoMachinesAreNeverOneLine) {
    const std::string headA = RESULT.substr(0, 16);                          // up to the machine type
    const std::string beforeX = RESULT.substr(0, RESULT.find('X'));          // head and result block
    const std::string inPoints = RESULT.substr(0, RESULT.find('X') + 7);     // cut inside the points
    Drive({
        {"A's head, then B's whole result in the same read",
         {{headA + RESULT_B, 0, RESULT_B, {{headA, Why::NewFrame}}}}},
        {"A's head and result block, then B's login in the same read",
         {{beforeX + LOGIN_B, 0, LOGIN_B, {{beforeX, Why::NewFrame}}}}},
        {"A's head held, then B's result in a read of its own",
         {{headA, 0, "", {}}, {RESULT_B, 90, RESULT_B, {{headA, Why::NewFrame}}}}},
        {"A's head held, then the rest of a piece and B's result in one read",
         {{headA, 0, "", {}},
          {"T0208" + RESULT_B, 90, RESULT_B, {{headA + "T0208", Why::NewFrame}}}}},
        {"A's head held, then B's result without its \"$\": dropped whole",
         {{headA, 0, "", {}}, {RESULT_B.substr(1), 500, "", {{headA + RESULT_B.substr(1), Why::NotContinued}}}}},
        {"a stray digit inside the points, then the rest: dropped whole",
         {{inPoints, 0, "", {}},
          {"7", 300, "", {}},
          {RESULT.substr(inPoints.size()), 600, "", {{inPoints + "7" + RESULT.substr(inPoints.size()), Why::NotContinued}}}}},
        {"a rest one point short: its CR breaks the layout",
         {{inPoints, 0, "", {}},
          {RESULT.substr(inPoints.size(), 3) + "00\r", 100, "",
           {{inPoints + RESULT.substr(inPoints.size(), 3) + "00\r", Why::NotContinued}}}}},
        {"a second result block does not continue the first",
         {{beforeX, 0, "", {}}, {"T0108001200\r", 100, "", {{beforeX + "T0108001200\r", Why::NotContinued}}}}},
        {"A's head, B's head, A's rest: never B's head with A's rest",
         {{headA, 0, "", {}},
          {RESULT_B.substr(0, 16), 150, "", {{headA, Why::NewFrame}}},
          {RESULT.substr(16), 300, "", {{RESULT_B.substr(0, 16) + RESULT.substr(16), Why::MaybeAnothers}}},
          {RESULT_B.substr(16), 450, RESULT_B.substr(16), {}},
          {RESULT, 600, RESULT, {}}}},
        {"a cut-off frame's rest on its own keeps the doubt for a window: whole reads pass, joins wait",
         {{headA, 0, "", {}},
          {RESULT_B, 150, RESULT_B, {{headA, Why::NewFrame}}},
          {RESULT.substr(16, 10), 300, RESULT.substr(16, 10), {}},
          {RESULT_B, 400, RESULT_B, {}},
          {RESULT_B.substr(0, 26), 500, "", {}},
          {RESULT.substr(26), 600, "", {{RESULT_B.substr(0, 26) + RESULT.substr(26), Why::MaybeAnothers}}},
          {RESULT_B.substr(0, 26), 1700, "", {}},
          {RESULT_B.substr(26), 1800, RESULT_B, {}}}},
        {"a frame in doubt that the held piece's machine sent before it holds no join up",
         {{headA, 0, "", {}},
          {RESULT_B, 150, RESULT_B, {{headA, Why::NewFrame}}},
          {headA, 300, "", {}},
          {RESULT.substr(16), 400, RESULT, {}}}},
        {"a rest that cannot continue the frame in doubt is the held piece's own",
         {{headA, 0, "", {}},
          {RESULT_B, 150, RESULT_B, {{headA, Why::NewFrame}}},
          {RESULT.substr(0, 26), 300, "", {}},
          {RESULT.substr(26), 400, RESULT, {}}}},
        {"a rest that could continue the frame in doubt is no one's, whichever machine sent it",
         {{beforeX, 0, "", {}},
          {RESULT_B.substr(0, RESULT_B.find('X')), 150, "", {{beforeX, Why::NewFrame}}},
          {RESULT.substr(RESULT.find('X')), 300, "",
           {{RESULT_B.substr(0, RESULT_B.find('X')) + RESULT.substr(RESULT.find('X')), Why::MaybeAnothers}}},
          {RESULT_B, 400, RESULT_B, {}}}},
        {"a piece left without its rest casts the doubt too",
         {{RESULT_B.substr(0, RESULT_B.find('X')), 0, "", {}},
          {"", W, "", {{RESULT_B.substr(0, RESULT_B.find('X')), Why::NoRest}}},
          {beforeX, W + 100, "", {}},
          {RESULT_B.substr(RESULT_B.find('X')), W + 300, "",
           {{beforeX + RESULT_B.substr(RESULT_B.find('X')), Why::MaybeAnothers}}},
          {beforeX, 3 * W, "", {}},
          {RESULT.substr(RESULT.find('X')), 3 * W + 100, RESULT, {}}}},
        {"A's head and a noise byte dropped, B's head, A's rest: never B's head with A's rest",
         {{headA, 0, "", {}},
          {"Z", 100, "", {{headA + "Z", Why::NotContinued}}},
          {RESULT_B.substr(0, 16), 200, "", {}},
          {RESULT.substr(16), 300, "", {{RESULT_B.substr(0, 16) + RESULT.substr(16), Why::MaybeAnothers}}}}},
        {"noise before a frame in one read", {{"xx" + LOGIN, 0, LOGIN, {{"xx", Why::NewFrame}}}}},
        {"a login piece before a result in one read",
         {{LOGIN_B.substr(0, 8) + RESULT, 0, RESULT, {{LOGIN_B.substr(0, 8), Why::NewFrame}}}}},
        {"three frames' beginnings in one read: the last is held, a rest one of the others could take is no one's",
         {{headA + "$02R2" + "$01R20", 0, "", {{headA, Why::NewFrame}, {"$02R2", Why::NewFrame}}},
          {RESULT.substr(6, 10), 100, "", {{RESULT.substr(0, 16), Why::MaybeAnothers}}},
          {RESULT.substr(16), 200, RESULT.substr(16), {}}}},
        {"B's login cut short, A's result short of its last point, B's login rest: never A's result with B's rest",
         {{LOGIN_B.substr(0, 10), 0, "", {}},
          {RESULT.substr(0, RESULT.size() - 9), 150, "", {{LOGIN_B.substr(0, 10), Why::NewFrame}}},
          {LOGIN_B.substr(10), 300, "", {{RESULT.substr(0, RESULT.size() - 9) + LOGIN_B.substr(10), Why::MaybeAnothers}}},
          {RESULT.substr(RESULT.size() - 9), 450, RESULT.substr(RESULT.size() - 9), {}}}},
        {"B's identification reply cut short, A's result short of it, the reply's rest: never one line",
         {{"$02I000", 0, "", {}},
          {RESULT.substr(0, RESULT.size() - 5), 150, "", {{"$02I000", Why::NewFrame}}},
          {"0002\r", 300, "", {{RESULT.substr(0, RESULT.size() - 5) + "0002\r", Why::MaybeAnothers}}}}},
        {"B's result its layout does not fit (cut short), A's piece, B's rest: never one line",
         {{RESULT_B.substr(0, 20) + "Z", 0, RESULT_B.substr(0, 20) + "Z", {}},
          {RESULT.substr(0, RESULT.size() - 9), 150, "", {}},
          {RESULT_B.substr(RESULT_B.size() - 9), 300, "",
           {{RESULT.substr(0, RESULT.size() - 9) + RESULT_B.substr(RESULT_B.size() - 9), Why::MaybeAnothers}}}}},
        {"a login left without its rest holds doubt for a window after it was dropped",
         {{LOGIN_B.substr(0, 10), 0, "", {}},
          {"", W, "", {{LOGIN_B.substr(0, 10), Why::NoRest}}},
          {RESULT.substr(0, 20), W + 100, "", {}},
          {RESULT.substr(20), W + 200, "", {{RESULT, Why::MaybeAnothers}}},
          {RESULT.substr(0, 20), 2 * W + 200, "", {}},
          {RESULT.substr(20), 2 * W + 300, RESULT, {}}}},
        {"A cut off by C, a rest either could take, C's rest that A could end as well: A's rest never joins B's head",
         {{"$01R204D3C2B1A01X02001E78325A", 0, "", {}},
          {"$03R201122334401X02003C7A", 100, "", {{"$01R204D3C2B1A01X02001E78325A", Why::NewFrame}}},
          {"3458", 200, "", {{"$03R201122334401X02003C7A3458", Why::MaybeAnothers}}},
          {"001122334455\r", 300, "001122334455\r", {}},
          {"$02R208B7A6F5E01X02001E7AC75A", 400, "", {}},
          {"003C7A345800\r", 500, "", {{"$02R208B7A6F5E01X02001E7AC75A003C7A345800\r", Why::MaybeAnothers}}}}},
        {"a \"$\" alone at the end of a read is held",
         {{"$", 0, "", {}}, {"01", 100, "", {}}, {RESULT.substr(3), 200, RESULT, {}}}},
    });
}

// Where the machines' versions are known, a rest is in doubt only where it
// could continue a frame by its own machine's layout.
TEST(HeldLinePiece, ARestNoFrameInDoubtCanTakeByItsMachinesLayoutIsTheHeldPiecesOwn) {
    LineProtocolVersions versions;
    versions.Identified("$01I000002\r", 2);
    versions.Identified("$02I000002\r", 2);
    const std::string headA = RESULT.substr(0, 16);
    Drive({{"three frames' beginnings in one read: a rest neither of the others can take is the held one's",
            {{headA + "$02R2" + "$01R20", 0, "", {{headA, Why::NewFrame}, {"$02R2", Why::NewFrame}}},
             {RESULT.substr(6), 100, RESULT, {}}}}},
          versions);
}

// Bo speaks protocol 3: his pieces are joined by his head's layout.
TEST(HeldLinePiece, APiecesLayoutIsThatOfItsMachinesProtocol) {
    LineProtocolVersions versions;
    versions.Identified("$02I000003\r", 3);
    versions.Identified("$01I000002\r", 2);
    const std::string head3 = RESULT_3B.substr(0, 20);
    const std::string head2 = RESULT.substr(0, 16);
    Drive(
        {
            {"protocol 3 cut inside the card", {{head3, 0, "", {}}, {RESULT_3B.substr(20), 100, RESULT_3B, {}}}},
            {"protocol 2 beside it", {{head2, 0, "", {}}, {RESULT.substr(16), 100, RESULT, {}}}},
            {"a protocol-2 rest under a protocol-3 head: dropped whole",
             {{RESULT_3B.substr(0, 26), 0, "", {}},
              {"0078\r", 100, "", {{RESULT_3B.substr(0, 26) + "0078\r", Why::NotContinued}}}}},
        },
        versions);
}

TEST(HeldLinePiece, AResultCutAtAnyByteIsJoinedWhole) {
    LineProtocolVersions versions;
    versions.Identified("$02I000003\r", 3);
    versions.Identified("$01I000002\r", 2);
    for (const std::string& result : {RESULT, RESULT_3B}) {
        for (std::size_t cut = 1; cut < result.size(); ++cut) {
            HeldLinePiece piece;
            EXPECT_EQ(piece.Take(result.substr(0, cut), 0, 0, versions).line, "") << "cut at " << cut;
            const LineRead rest = piece.Take(result.substr(cut), W - 1, W - 1, versions);
            EXPECT_EQ(rest.line, result) << "cut at " << cut;
            EXPECT_TRUE(rest.dropped.empty()) << "cut at " << cut;
        }
    }
}

// Two results interleaved, cut anywhere: no line that comes out holds a "$"
// but at its start, and a whole result line is one of the two, never a mix.
TEST(HeldLinePiece, InterleavedResultsCutAnywhereNeverMix) {
    const LineProtocolVersions versions;
    for (std::size_t cutA = 1; cutA < RESULT.size(); cutA += 3) {
        for (std::size_t cutB = 1; cutB < RESULT_B.size(); cutB += 5) {
            HeldLinePiece piece;
            std::vector<std::string> lines;
            const std::vector<std::string> reads = {RESULT.substr(0, cutA), RESULT_B.substr(0, cutB),
                                                    RESULT.substr(cutA), RESULT_B.substr(cutB)};
            std::uint64_t at = 0;
            for (const std::string& read : reads) {
                lines.push_back(piece.Take(read, at, at, versions).line);
                at += 100;
            }
            for (const std::string& line : lines) {
                if (line.empty()) {
                    continue;
                }
                EXPECT_EQ(line.find('$', 1), std::string::npos) << cutA << "/" << cutB << ": " << line;
                if (ResultFrameGap(line, 2).empty()) {
                    EXPECT_TRUE(line == RESULT || line == RESULT_B) << cutA << "/" << cutB << ": " << line;
                }
            }
        }
    }
}

// A piece never grows without bound: a run longer than any frame's layout
// breaks it.
TEST(HeldLinePiece, ALongRunIsNeverHeld) {
    const LineProtocolVersions versions;
    const std::string run(frame::kMaxLineLength - 20, '0');
    HeldLinePiece piece;
    EXPECT_EQ(piece.Take("$01R" + run, 0, 0, versions).line, "$01R" + run) << "judged by itself, not held";
    EXPECT_TRUE(piece.Empty());
    // A window later, when that run's own rest could no longer come.
    EXPECT_EQ(piece.Take(RESULT.substr(0, 16), W, W, versions).line, "");
    const LineRead joined = piece.Take(run, W + 10, W + 10, versions);
    EXPECT_EQ(joined.line, "");
    ASSERT_EQ(joined.dropped.size(), 1u);
    EXPECT_EQ(joined.dropped[0].why, Why::NotContinued);
    EXPECT_TRUE(piece.Empty());
}

TEST(HeldLinePiece, TheLoopWakesWhenAPieceIsDue) {
    const LineProtocolVersions versions;
    HeldLinePiece piece;
    EXPECT_EQ(piece.MsUntilExpiry(0), -1);
    piece.Take("$01R20", 150, 100, versions);
    EXPECT_EQ(piece.MsUntilExpiry(100), static_cast<std::int64_t>(W)) << "from the last byte";
    EXPECT_EQ(piece.MsUntilExpiry(150), static_cast<std::int64_t>(W - 50));
    EXPECT_EQ(piece.Expire(100 + W - 1), "");
    EXPECT_EQ(piece.MsUntilExpiry(100 + W + 5), 0);
    EXPECT_EQ(piece.Expire(100 + W), "$01R20");
    EXPECT_TRUE(piece.Empty());
}

// A rest whose first byte came within the window is joined even when its
// read ends after the window (a long rest on a slow line).
TEST(HeldLinePiece, TheRestsFirstByteDecides) {
    const LineProtocolVersions versions;
    HeldLinePiece piece;
    piece.Take(RESULT.substr(0, 20), 0, 0, versions);
    const LineRead rest = piece.Take(RESULT.substr(20), W - 1, W + 300, versions);
    EXPECT_EQ(rest.line, RESULT);
    EXPECT_TRUE(rest.dropped.empty());
}

}  // namespace

// A whole line read while a result frame is in doubt: when some tail of it
// could end that frame (a data box forwarded one machine's rest right behind
// another's first piece, in one read), it is not to be acknowledged.
TEST(HeldLinePiece, AWholeLineWhoseTailCouldEndAFrameInDoubtIsTold) {
    const std::string beforeX = RESULT.substr(0, RESULT.find('X'));
    const std::string boBeforeX = RESULT_B.substr(0, RESULT_B.find('X'));
    const std::string boRest = RESULT_B.substr(RESULT_B.find('X'));
    // Bo's piece cut inside five points: no tail of Anna's line has room for them.
    const std::string boInFivePoints = boBeforeX + "X05001E78325A";
    struct Row {
        const char* shows;
        std::string inDoubt;  // held, then dropped by the line's "$"
        std::string line;
        std::uint64_t lineAtMs;
        bool mayEndAnothers;
    };
    const std::vector<Row> rows = {
        {"Anna's first piece with Bo's rest behind it", boBeforeX, beforeX + boRest, 100, true},
        {"Anna's whole frame cannot be told from that", boBeforeX, RESULT, 100, true},
        {"Bo's own frame sent again: his earlier piece is not another machine's", boBeforeX, RESULT_B, 100, false},
        {"the same line once the doubt is over", boBeforeX, beforeX + boRest, 2 * W, false},
        {"a frame in doubt no tail of the line can end", boInFivePoints, RESULT, 100, false},
        {"a login in doubt: its rest is never looked for in a result", LOGIN_B.substr(0, 10), RESULT, 100, false},
    };
    const LineProtocolVersions versions;
    for (const Row& row : rows) {
        HeldLinePiece piece;
        (void)piece.Take(row.inDoubt, 0, 0, versions);
        if (row.lineAtMs >= 2 * W) {
            (void)piece.Expire(W);  // left without its rest: in doubt for a window more
        }
        ASSERT_EQ(piece.Take(row.line, row.lineAtMs, row.lineAtMs, versions).line, row.line) << row.shows;
        EXPECT_EQ(!piece.FramesLineMayEnd(row.line, row.lineAtMs, versions).empty(), row.mayEndAnothers) << row.shows;
    }
}

// However many frames are in doubt at once (a crowded data-box line), a
// line whose tail could end the first of them is told: no frame in doubt
// is forgotten to make room for newer ones while its rest may still come.
TEST(HeldLinePiece, AFrameInDoubtIsNotForgottenForNewerOnes) {
    const std::string beforeX = RESULT.substr(0, RESULT.find('X'));
    const std::string boBeforeX = RESULT_B.substr(0, RESULT_B.find('X'));
    const std::string boRest = RESULT_B.substr(RESULT_B.find('X'));
    struct Row {
        const char* shows;
        std::size_t othersInDoubt;  // frames cut after Bo's, each by the next "$"
    };
    const std::vector<Row> rows = {
        {"a few others", 3},
        {"as many as fit", HeldLinePiece::MaxDoubtful - 1},
        {"one more than fit", HeldLinePiece::MaxDoubtful},
        {"many more", 3 * HeldLinePiece::MaxDoubtful},
    };
    const LineProtocolVersions versions;
    for (const Row& row : rows) {
        HeldLinePiece piece;
        std::uint64_t at = 0;
        (void)piece.Take(boBeforeX, at, at, versions);
        for (std::size_t i = 0; i < row.othersInDoubt; ++i) {
            // Another machine's first piece, cut inside five points by the next
            // "$": no tail of the line has room for their rest.
            char address[3];
            std::snprintf(address, sizeof address, "%02X", static_cast<unsigned>(0x10 + i % 0xE0));
            ++at;
            (void)piece.Take("$" + std::string(address) + "R204D3C2B1A01T02080012330078X05001E78325A", at, at,
                             versions);
        }
        const std::string line = beforeX + boRest;  // Anna's first piece, Bo's rest right behind it
        ++at;
        ASSERT_EQ(piece.Take(line, at, at, versions).line, line) << row.shows;
        EXPECT_FALSE(piece.FramesLineMayEnd(line, at, versions).empty()) << row.shows;
    }
}

// Machines of one model on a data box that finish together: their first
// pieces come one behind the other, each cut by the next "$", and their
// rests, which any of those pieces could take, come after. Which rest is
// whose cannot be told, and a rest that came ends no frame it may not be
// the rest of; once as many rests came as there were frames, every frame
// had its own, and the machines' next sendings are taken alone.
TEST(HeldLinePiece, FramesThatCollidedEndOnlyOnceEachSurelyHadItsRest) {
    // Bikes 1 to 4 of one model, each with a pulse of its own in its point.
    // A read is written "h2" (bike 2's first piece, up to its points), "r2"
    // (its rest), "f2" (its whole frame), "n1" (bike 1's next result's
    // first piece), "l2" (the first piece of a login at bike 2), or several
    // of them run together ("h1r2").
    const auto frameOf = [](char bike) {
        const std::string number(1, bike);
        return "$0" + number + "R201" + number + "3C2B1A01T02080012330078X01000A5" + number + "325A00\r";
    };
    const auto readOf = [&frameOf](std::string_view notation) {
        std::string read;
        for (std::size_t at = 0; at + 1 < notation.size(); at += 2) {
            const std::string frame = frameOf(notation[at + 1]);
            const std::size_t points = frame.find('X');
            switch (notation[at]) {
            case 'h': read += frame.substr(0, points); break;
            case 'r': read += frame.substr(points); break;
            case 'f': read += frame; break;
            case 'n': read += frame.substr(0, 5) + "FF" + frame.substr(7, points - 7); break;
            case 'l': read += frame.substr(0, 3) + "L20" + frame.substr(6, 4); break;
            default: break;
            }
        }
        return read;
    };
    struct Row {
        const char* shows;
        std::vector<const char*> before;  // reads 100 ms apart
        std::vector<const char*> last;    // then these, giving one whole line ("" for none)
        const char* line;
        bool taken;  // and no frame in doubt could end with its tail
    };
    const std::vector<Row> rows = {
        {"three cut, two rests: bike 2's rest may still come, bike 4's head with it is held back",
         {"h1", "h2", "h3", "r3", "r1"}, {"h4r2"}, "h4r2", false},
        {"the same, bike 4's head and the rest in reads of their own: joined to nothing",
         {"h1", "h2", "h3", "r3", "r1"}, {"h4", "r2"}, "", false},
        {"three cut, three rests: every frame had its rest, bike 1's next sending is taken",
         {"h1", "h2", "h3", "r3", "r1", "r2"}, {"h1", "r1"}, "f1", true},
        {"two cut, two rests: bike 2's next sending in one read is taken",
         {"h1", "h2", "r1", "r2"}, {"f2"}, "f2", true},
        {"two cut, one rest: either may still have its rest to come", {"h1", "h2", "r1"}, {"f3"}, "f3", false},
        {"a rest within a whole line counts: bike 1's head with bike 2's rest behind it, then one more rest",
         {"h2", "h1r2", "r1"}, {"f3"}, "f3", true},
        {"a login cut short may have any rest: two rests for two results and a login end none",
         {"h1", "l2", "h3", "r1", "r3"}, {"f4"}, "f4", false},
        {"more rests than frames: one is no known frame's, and they end none",
         {"h1", "h2", "r1", "r2", "r3", "h3"}, {"f4"}, "f4", false},
        {"bike 1's piece cut by its next sending: that sending's pieces are joined and taken",
         {"h1"}, {"h1", "r1"}, "f1", true},
        {"so is its next sending in one read", {"h1"}, {"f1"}, "f1", true},
        {"and bike 1's next result", {"h1"}, {"n1r1"}, "n1r1", true},
        {"but bike 1's piece holds up bike 2's line, whose tail could end it", {"h1"}, {"f2"}, "f2", false},
        {"until bike 1's next frame begins: its rest came before, or never comes", {"h1", "f1"}, {"f2"}, "f2", true},
        {"bike 1's next frame cut short is in doubt in its place", {"h1", "h1"}, {"f2"}, "f2", false},
        {"but no \"$\" without an address does", {"h1", "$0"}, {"f2"}, "f2", false},
        {"and bike 1's next sending after bike 3's line, whose tail may have been bike 1's rest, is joined to nothing",
         {"h1", "f3"}, {"h1", "r1"}, "", false},
    };
    const LineProtocolVersions versions;
    for (const Row& row : rows) {
        HeldLinePiece piece;
        std::uint64_t at = 0;
        for (const char* read : row.before) {
            at += 100;
            // As the port thread does with a whole result line.
            const std::string line = piece.Take(readOf(read), at, at, versions).line;
            if (!line.empty() && ResultFrameGap(line, 2).empty()) {
                (void)piece.FramesLineMayEnd(line, at, versions);
            }
        }
        std::string line;
        for (const char* read : row.last) {
            at += 100;
            line = piece.Take(readOf(read), at, at, versions).line;
        }
        ASSERT_EQ(line, readOf(row.line)) << row.shows;
        if (!line.empty()) {
            EXPECT_EQ(piece.FramesLineMayEnd(line, at, versions).empty(), row.taken) << row.shows;
        }
    }
}

// Up to four bikes of one model on a data box, each sending its frame once
// or twice (again byte for byte), whole or as a first piece and a rest; the
// box forwards one piece at a time in any order that keeps each bike's own,
// sometimes one piece right behind another in the same read (a read ends
// at a CR). Whatever the
// order, a line taken at once or once its doubts cleared is the whole frame
// of the bike its address names.
TEST(HeldLinePiece, ATakenLineIsTheFrameOfTheBikeItNamesWhateverTheBoxsOrder) {
    const auto frameOf = [](int bike) {
        const std::string number = std::to_string(bike);
        return "$0" + number + "R201" + number + "3C2B1A01T02080012330078X01000A5" + number + "325A00\r";
    };
    const LineProtocolVersions versions;
    std::mt19937 random(47);
    const auto between = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    int taken = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        // Each bike's pieces, in the order it sends them.
        std::vector<std::deque<std::string>> bikes(static_cast<std::size_t>(between(2, 4)));
        for (std::size_t bike = 0; bike < bikes.size(); ++bike) {
            const std::string frame = frameOf(static_cast<int>(bike) + 1);
            for (int sending = between(1, 2); sending > 0; --sending) {
                if (between(0, 2) == 0) {
                    bikes[bike].push_back(frame);
                } else {
                    const std::size_t cut = frame.find('X') - static_cast<std::size_t>(between(0, 3));
                    bikes[bike].push_back(frame.substr(0, cut));
                    bikes[bike].push_back(frame.substr(cut));
                }
            }
        }
        struct HeldBack {
            std::string line;
            std::vector<std::uint64_t> doubts;
        };
        HeldLinePiece piece;
        std::vector<HeldBack> heldBack;
        std::vector<std::string> reads;
        std::uint64_t at = 0;
        const auto settle = [&](std::uint64_t nowMs) {
            std::erase_if(heldBack, [&](const HeldBack& held) {
                bool lapsed = false;
                bool pending = false;
                for (const std::uint64_t id : held.doubts) {
                    const HeldLinePiece::DoubtOutcome outcome = piece.OutcomeOf(id, nowMs);
                    lapsed = lapsed || outcome == HeldLinePiece::DoubtOutcome::Lapsed;
                    pending = pending || outcome == HeldLinePiece::DoubtOutcome::Pending;
                }
                if (!lapsed && !pending) {
                    ++taken;
                    EXPECT_EQ(held.line, frameOf(held.line[2] - '0')) << "trial " << trial << ", after its doubts: "
                                                                        << ::testing::PrintToString(reads);
                }
                return lapsed || !pending;
            });
        };
        std::string read;
        for (;;) {
            std::vector<std::size_t> sending;
            for (std::size_t bike = 0; bike < bikes.size(); ++bike) {
                if (!bikes[bike].empty()) {
                    sending.push_back(bike);
                }
            }
            if (sending.empty()) {
                break;
            }
            std::deque<std::string>& bike = bikes[sending[static_cast<std::size_t>(
                between(0, static_cast<int>(sending.size()) - 1))]];
            read += bike.front();
            bike.pop_front();
            if (read.back() != '\r' && between(0, 2) == 0) {
                continue;  // the next piece right behind it, in the same read (which ends at a CR)
            }
            at += 30;
            reads.push_back(read);
            const std::string line = piece.Take(std::exchange(read, {}), at, at, versions).line;
            if (!line.empty() && ResultFrameGap(line, 2).empty()) {
                std::vector<std::uint64_t> doubts = piece.FramesLineMayEnd(line, at, versions);
                if (doubts.empty()) {
                    ++taken;
                    EXPECT_EQ(line, frameOf(line[2] - '0')) << "trial " << trial << ": "
                                                             << ::testing::PrintToString(reads);
                } else {
                    heldBack.push_back({line, std::move(doubts)});
                }
            }
            settle(at);
        }
        if (!read.empty()) {
            at += 30;
            reads.push_back(read);
            const std::string line = piece.Take(read, at, at, versions).line;
            if (!line.empty() && ResultFrameGap(line, 2).empty() && piece.FramesLineMayEnd(line, at, versions).empty()) {
                ++taken;
                EXPECT_EQ(line, frameOf(line[2] - '0')) << "trial " << trial << ": " << ::testing::PrintToString(reads);
            }
        }
        settle(at + 10 * HeldLinePiece::JoinWindowMs);
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_GT(taken, 0);
}

// Rests weighed to end frames early are bounded in work: on a line with
// more frames in doubt than that allows, every rest of a collision comes
// and still no frame ends before its time; with fewer, they all end.
TEST(HeldLinePiece, FramesEndEarlyOnlyWhileTheirRestsCanBeWeighedInAMoment) {
    const auto frameOf = [](int bike) {
        char address[3];
        std::snprintf(address, sizeof address, "%02X", static_cast<unsigned>(0x10 + bike));
        return "$" + std::string(address) + "R204D3C2B1A01T02080012330078X01000A" + address + "325A00\r";
    };
    struct Row {
        const char* shows;
        int bikes;
        bool taken;  // a further bike's frame after all their rests
    };
    const std::vector<Row> rows = {
        {"four bikes", 4, true},
        {"fifteen bikes", 15, true},
        {"twenty-four bikes: too many to weigh", 24, false},
    };
    const LineProtocolVersions versions;
    for (const Row& row : rows) {
        HeldLinePiece piece;
        std::uint64_t at = 0;
        for (int bike = 0; bike < row.bikes; ++bike) {
            const std::string frame = frameOf(bike);
            ++at;
            (void)piece.Take(frame.substr(0, frame.find('X')), at, at, versions);
        }
        for (int bike = 0; bike < row.bikes; ++bike) {
            const std::string frame = frameOf(bike);
            ++at;
            (void)piece.Take(frame.substr(frame.find('X')), at, at, versions);
        }
        const std::string further = frameOf(row.bikes);
        ++at;
        ASSERT_EQ(piece.Take(further, at, at, versions).line, further) << row.shows;
        EXPECT_EQ(piece.FramesLineMayEnd(further, at, versions).empty(), row.taken) << row.shows;
    }
}
