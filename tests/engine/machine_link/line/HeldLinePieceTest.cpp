// The port loop's memory of a line piece held for its rest, driven by a
// table of reads and their times: what is joined, held and dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/machine_link/Cserialcommthread.h"

namespace {

// ------------------------------------------------------ a piece and its rest

struct Read {
    std::string text;
    std::uint64_t atMs;
    std::string line;     // the line to handle now
    std::string dropped;  // a piece dropped now
};

struct PieceCase {
    const char* shows;
    std::vector<Read> reads;
};

const std::string RESULT = "$01R204D3C2B1A01T02080012330078X02001E78325A003C7A345800\r";
const std::string LOGIN = "$01L204D3C2B1A0100\r";

TEST(HeldLinePiece, APieceThatMayBeginAResultWaitsForItsRest) {
    constexpr std::uint64_t W = HeldLinePiece::JoinWindowMs;
    const std::vector<PieceCase> cases = {
        {"a whole line passes", {{RESULT, 0, RESULT, ""}}},
        {"a result cut at 20 is joined", {{RESULT.substr(0, 20), 0, "", ""}, {RESULT.substr(20), 150, RESULT, ""}}},
        {"cut at 1, 3 and 4 too",
         {{"$", 0, "", ""},
          {RESULT.substr(1, 2), 150, "", ""},
          {"R", 300, "", ""},
          {RESULT.substr(4), 450, RESULT, ""}}},
        {"the window runs from the last piece",
         {{RESULT.substr(0, 30), 0, "", ""},
          {RESULT.substr(30, 10), W - 1, "", ""},
          {RESULT.substr(40), 2 * W - 2, RESULT, ""}}},
        {"no rest within the window: dropped",
         {{RESULT.substr(0, 30), 0, "", ""}, {"", W, "", RESULT.substr(0, 30)}}},
        {"a rest after the window is a line of its own",
         {{RESULT.substr(0, 30), 0, "", ""}, {RESULT.substr(30), W + 5, RESULT.substr(30), RESULT.substr(0, 30)}}},
        {"a new frame drops the piece and is read whole",
         {{RESULT.substr(0, 30), 0, "", ""}, {RESULT, 200, RESULT, RESULT.substr(0, 30)}}},
        {"a login piece is judged by itself", {{LOGIN.substr(0, 9), 0, LOGIN.substr(0, 9), ""}}},
        {"a piece not beginning a frame is judged by itself", {{"ab", 0, "ab", ""}}},
        {"a login cut at 3 is joined", {{"$01", 0, "", ""}, {LOGIN.substr(3), 150, LOGIN, ""}}},
    };
    for (const PieceCase& c : cases) {
        HeldLinePiece piece;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            const Read& read = c.reads[i];
            std::string dropped;
            EXPECT_EQ(piece.Take(read.text, read.atMs, dropped), read.line) << c.shows << ", read " << i;
            EXPECT_EQ(dropped, read.dropped) << c.shows << ", read " << i;
        }
    }
}

TEST(HeldLinePiece, AResultCutAtAnyByteIsJoinedWhole) {
    const std::string long3 = "$02R20000000008B7A6F5E0100T020800B4330078X02001E78325A003C7A345800\r";
    for (const std::string& result : {RESULT, long3}) {
        for (std::size_t cut = 1; cut < result.size(); ++cut) {
            HeldLinePiece piece;
            std::string dropped;
            EXPECT_EQ(piece.Take(result.substr(0, cut), 0, dropped), "") << "cut at " << cut;
            EXPECT_EQ(piece.Take(result.substr(cut), HeldLinePiece::JoinWindowMs - 1, dropped), result)
                << "cut at " << cut;
            EXPECT_EQ(dropped, "") << "cut at " << cut;
        }
    }
}

TEST(HeldLinePiece, ALineNeverGrowsBeyondTheLongestLine) {
    HeldLinePiece piece;
    std::string dropped;
    const std::string head = "$01R" + std::string(SerialConnection::MaxLineLength - 4, '0');
    EXPECT_EQ(piece.Take(head, 0, dropped), "");
    EXPECT_EQ(piece.Take("0123\r", 10, dropped), "0123\r");
    EXPECT_EQ(dropped, head);
    EXPECT_TRUE(piece.Empty());
}

TEST(HeldLinePiece, TheLoopWakesWhenAPieceIsDue) {
    HeldLinePiece piece;
    std::string dropped;
    EXPECT_EQ(piece.MsUntilExpiry(0), -1);
    piece.Take("$01R20", 100, dropped);
    EXPECT_EQ(piece.MsUntilExpiry(100), static_cast<std::int64_t>(HeldLinePiece::JoinWindowMs));
    EXPECT_EQ(piece.Expire(100 + HeldLinePiece::JoinWindowMs - 1), "");
    EXPECT_EQ(piece.MsUntilExpiry(100 + HeldLinePiece::JoinWindowMs + 5), 0);
    EXPECT_EQ(piece.Expire(100 + HeldLinePiece::JoinWindowMs), "$01R20");
    EXPECT_TRUE(piece.Empty());
}

}  // namespace
