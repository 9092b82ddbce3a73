// The record of a result kept before the server named its member: the frame
// as the line gave it, read back whole; a record that mixes it with an
// activity, or holds no frame the line can give, is no record.
#include <gtest/gtest.h>

#include <string>

#include "engine/kept_results/KeptRecord.h"

namespace {

const std::string kFrame = "$01R204D3C2B1A01T02080012330078X02001E78325A003C7A345800\r";

UploadStep AwaitingMember()
{
    UploadStep step;
    step.What = "card 1a2b3c4d at machine 0101 (port ttyUSB0), its member to be named by the server";
    step.Machine = "0101";
    step.Port = "ttyUSB0";
    step.AcknowledgedAtMs = 1700000000000;
    step.Order = 1700000000000000;
    step.ResultFrame = kFrame;
    step.FrameProtocol = 2;
    return step;
}

TEST(AwaitingMemberRecord, IsReadBackWhole)
{
    std::string why;
    const auto read = DecodeUploadRecord(EncodeUploadRecord(AwaitingMember()), why);
    ASSERT_TRUE(read) << why;
    EXPECT_TRUE(read->AwaitsMember());
    EXPECT_EQ(read->ResultFrame, kFrame);
    EXPECT_EQ(read->FrameProtocol, 2);
    EXPECT_EQ(read->Order, AwaitingMember().Order);
    EXPECT_TRUE(read->ActivityPath.empty());
    // Each such result is a visit activity of its own until its member is known.
    UploadStep other = AwaitingMember();
    other.Order += 1;
    EXPECT_NE(VisitActivityKey(*read), VisitActivityKey(other));
}

TEST(AwaitingMemberRecord, ABadOneIsNoRecord)
{
    struct Case {
        const char* what;
        void (*spoil)(UploadStep&);
    };
    const Case cases[] = {
        {"no CR at its end", [](UploadStep& s) { s.ResultFrame.pop_back(); }},
        {"no $ at its start", [](UploadStep& s) { s.ResultFrame[0] = '#'; }},
        {"a second frame inside", [](UploadStep& s) { s.ResultFrame.insert(10, "\r$01"); }},
        {"longer than any line", [](UploadStep& s) { s.ResultFrame.insert(5, std::string(9000, '0')); }},
        {"a protocol no machine has", [](UploadStep& s) { s.FrameProtocol = 4; }},
        {"a negative protocol", [](UploadStep& s) { s.FrameProtocol = -1; }},
        {"beside an activity", [](UploadStep& s) {
             s.ActivityPath = "6001/";
             s.ActivityBody = "{}";
         }},
        {"beside a visit update", [](UploadStep& s) {
             s.VisitFollows = true;
             s.VisitPath = "5001/";
             s.VisitBody = "{}";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadStep step = AwaitingMember();
        c.spoil(step);
        std::string why;
        EXPECT_FALSE(DecodeUploadRecord(EncodeUploadRecord(step), why));
        EXPECT_FALSE(why.empty());
    }
}

}  // namespace
