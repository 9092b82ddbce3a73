// The text naming a kept result as it is read back: a record written by an
// older program may hold the whole card, which no log line shows.
#include <gtest/gtest.h>

#include <string>

#include "engine/kept_results/KeptRecord.h"

namespace {

UploadStep KeptStep(const std::string& what)
{
    UploadStep step;
    step.What = what;
    step.Machine = "0101";
    step.Port = "ttyUSB0";
    step.ActivityPath = "7001/";
    step.ActivityBody = R"({"status":"F"})";
    step.AcknowledgedAtMs = 1700000000000;
    step.Order = 1700000000000000;
    return step;
}

TEST(KeptRecordText, NamesTheCardByItsLastTwoCharactersWhoeverWroteIt)
{
    struct Case {
        const char* written;
        const char* read;
    };
    const Case cases[] = {
        {"card a1b2c3d4 at machine 0101 (port ttyUSB0), its member to be named by the server",
         "card ******d4 at machine 0101 (port ttyUSB0), its member to be named by the server"},
        {"card a1b2c3d4 at machine 0101, visit activity 7001 of visit 5001",
         "card ******d4 at machine 0101, visit activity 7001 of visit 5001"},
        // As this program writes it: unchanged.
        {"card ******d4 at machine 0101, visit activity 7001 of visit 5001",
         "card ******d4 at machine 0101, visit activity 7001 of visit 5001"},
        {"card 7 at machine 0101", "card * at machine 0101"},
        {"card a1b2c3d4", "card ******d4"},
        {"result of card a1b2c3d4 and card 11223344 at machine 0101",
         "result of card ******d4 and card ******44 at machine 0101"},
        {"visit activity 7001 of visit 5001", "visit activity 7001 of visit 5001"},
        {"postcard 12345678 at machine 0101", "postcard 12345678 at machine 0101"},
        {"", ""},
        // The two bytes shown may be half of a character: that half is '?'.
        {"card 5e\u0219\u07DEt at machine 0101", "card *****?t at machine 0101"},
        {"card ab\u20AC at machine 0101", "card ***?? at machine 0101"},
        {"card ab\U0001F600", "card ****??"},
        {"card ab\u00E9 at machine 0101", "card **\u00E9 at machine 0101"},
        {"M\u00FCller's card a1b2c3d4 at machine 0101", "M\u00FCller's card ******d4 at machine 0101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        std::string why;
        const auto read = DecodeUploadRecord(EncodeUploadRecord(KeptStep(c.written)), why);
        ASSERT_TRUE(read) << why;
        EXPECT_EQ(read->What, c.read);
        // Written again (as a record taken over is), it reads back the same.
        const auto again = DecodeUploadRecord(EncodeUploadRecord(*read), why);
        ASSERT_TRUE(again) << why;
        EXPECT_EQ(again->What, read->What);
    }
}

}  // namespace
