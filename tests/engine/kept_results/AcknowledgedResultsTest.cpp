// The memory of the results acknowledged to the machines: what counts as the
// same result, its bounds, and how it lasts across a stop or a kill through
// the folder of kept results.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/kept_results/AcknowledgedResults.h"
#include "engine/kept_results/JournaledMemory.h"
#include "engine/kept_results/KeptRecord.h"
#include "engine/kept_results/ResultSpool.h"
#include "engine/kept_results/TakenLast.h"
#include "platform/messages/Messages.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFrame = "$01R204D3C2B1A01T02080012330078X02001E78325A003C7A345800\r";

TEST(AcknowledgedResults, TheSameMachineAndTheSameBytesAreOneResult) {
    struct Case {
        const char* what;
        std::string port;
        std::string machine;
        std::string frame;
        bool same;
    };
    std::string otherPulse = kFrame;
    otherPulse[27] = '9';
    std::string lastByte = kFrame;
    lastByte[lastByte.size() - 2] = '1';
    const Case cases[] = {
        {"the very same frame", "ttyUSB0", "0101", kFrame, true},
        {"another byte in its points", "ttyUSB0", "0101", otherPulse, false},
        {"another checksum only", "ttyUSB0", "0101", lastByte, false},
        {"without its CR", "ttyUSB0", "0101", kFrame.substr(0, kFrame.size() - 1), false},
        {"another machine's key", "ttyUSB0", "0102", kFrame, false},
        {"another type at the address", "ttyUSB0", "1F01", kFrame, false},
        {"a machine of the same key on another port", "ttyUSB1", "0101", kFrame, false},
    };
    AcknowledgedResults memory;
    memory.Loaded();
    ASSERT_TRUE(memory.Remember(AcknowledgedResults::Identity("ttyUSB0", "0101", kFrame), WallClockMs()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(memory.Holds(AcknowledgedResults::Identity(c.port, c.machine, c.frame)), c.same);
    }
    // The identity names the machine, never the card nor the port's path.
    const std::string identity = AcknowledgedResults::Identity("/sys/devices/usb1/1-2:1.0", "0101", kFrame);
    EXPECT_EQ(identity.find("4D3C2B1A"), std::string::npos) << identity;
    EXPECT_EQ(identity.find("usb1"), std::string::npos) << identity;
    EXPECT_NE(identity.find(" 0101 "), std::string::npos) << identity;
}

// A login accepted at a machine begins a new exercise there: its earlier
// results are copies no more, those of other machines still are.
TEST(AcknowledgedResults, ALoginAtTheMachineEndsItsResultsAsCopies) {
    AcknowledgedResults memory;
    memory.Loaded();
    const struct {
        const char* port;
        const char* machine;
    } machines[] = {{"ttyUSB0", "0101"}, {"ttyUSB0", "0102"}, {"ttyUSB1", "0101"}};
    for (const auto& m : machines) {
        ASSERT_TRUE(memory.Remember(AcknowledgedResults::Identity(m.port, m.machine, kFrame), WallClockMs()));
    }
    EXPECT_EQ(memory.ForgetMachine(AcknowledgedResults::MachinePrefix("ttyUSB0", "0101"), WallClockMs()), 1u);
    EXPECT_FALSE(memory.Holds(AcknowledgedResults::Identity("ttyUSB0", "0101", kFrame)));
    EXPECT_TRUE(memory.Holds(AcknowledgedResults::Identity("ttyUSB0", "0102", kFrame)));
    EXPECT_TRUE(memory.Holds(AcknowledgedResults::Identity("ttyUSB1", "0101", kFrame)));
    EXPECT_EQ(memory.ForgetMachine(AcknowledgedResults::MachinePrefix("ttyUSB0", "0101"), WallClockMs()), 0u);
}

// The last login at a machine as read from the folder: it ends the
// identities of that machine held before it (read earlier, or acknowledged
// before it), and no record of an earlier result brings one back, also when
// the program that accepted the login held none of that machine.
TEST(AcknowledgedResults, ALoginReadFromTheFolderEndsTheMachinesEarlierIdentities) {
    const std::string prefix = AcknowledgedResults::MachinePrefix("ttyUSB0", "0101");
    const std::int64_t now = WallClockMs();
    const std::string before = AcknowledgedResults::Identity("ttyUSB0", "0101", kFrame);
    const std::string after = AcknowledgedResults::Identity("ttyUSB0", "0101", kFrame + "1");
    const std::string otherMachine = AcknowledgedResults::Identity("ttyUSB0", "0102", kFrame);
    AcknowledgedResults memory;
    memory.Loaded();
    ASSERT_TRUE(memory.Add(before, now - 3000));
    ASSERT_TRUE(memory.Add(after, now - 1000));
    ASSERT_TRUE(memory.Add(otherMachine, now - 3000));
    kept::AcknowledgedState read;
    read.AddLogin(prefix, now - 2000);
    memory.AddAll(read);
    EXPECT_FALSE(memory.Holds(before)) << "acknowledged before the login: her next ride may give the same bytes";
    EXPECT_TRUE(memory.Holds(after)) << "acknowledged after the login";
    EXPECT_TRUE(memory.Holds(otherMachine));
    EXPECT_FALSE(memory.Add(before, now - 3000)) << "a record of it found later";

    AcknowledgedResults none;
    none.Loaded();
    EXPECT_EQ(none.ForgetMachine(prefix, now - 2000), 0u);
    EXPECT_FALSE(none.Add(before, now - 3000)) << "a record of an earlier result after a login that forgot nothing";
}

TEST(AcknowledgedResults, ASecondRememberSaysWhenTheFirstCame) {
    AcknowledgedResults memory;
    memory.Loaded();
    const std::string identity = AcknowledgedResults::Identity("ttyUSB0", "0101", kFrame);
    const std::int64_t first = WallClockMs() - 2000;
    EXPECT_TRUE(memory.Remember(identity, first));
    std::int64_t firstAt = 0;
    EXPECT_FALSE(memory.Remember(identity, WallClockMs(), &firstAt));
    EXPECT_EQ(firstAt, first);
    EXPECT_FALSE(memory.Remember(identity, WallClockMs()));
    EXPECT_EQ(memory.Count(), 1u);
}

TEST(AcknowledgedResults, ForgetsPastItsSpanAndBeyondItsCountTheOldestFirst) {
    AcknowledgedResults::Bounds bounds;
    bounds.RememberedFor = 1h;
    bounds.MaxRemembered = 3;
    AcknowledgedResults memory(bounds);
    memory.Loaded();
    const std::int64_t now = WallClockMs();
    const auto id = [](int n) { return AcknowledgedResults::Identity("ttyUSB0", "0101", kFrame + std::to_string(n)); };
    EXPECT_TRUE(memory.Add(id(0), now - 2 * 3600 * 1000));  // acknowledged before the span
    EXPECT_TRUE(memory.Remember(id(1), now - 3000));
    EXPECT_FALSE(memory.Holds(id(0)));
    EXPECT_TRUE(memory.Remember(id(2), now - 2000));
    EXPECT_TRUE(memory.Remember(id(3), now - 1000));
    EXPECT_TRUE(memory.Remember(id(4), now));
    EXPECT_EQ(memory.Count(), 3u);
    EXPECT_FALSE(memory.Holds(id(1)));
    for (int n = 2; n <= 4; ++n) {
        EXPECT_TRUE(memory.Holds(id(n))) << n;
    }
}

// Past its span an identity is forgotten also when nothing new came since
// (a weekend with the gym closed): the same bytes then are a new result.
TEST(AcknowledgedResults, AnIdentityPastItsSpanIsNoCopyWhenNothingCameSince) {
    AcknowledgedResults::Bounds bounds;
    bounds.RememberedFor = 300ms;
    AcknowledgedResults memory(bounds);
    memory.Loaded();
    const std::string identity = AcknowledgedResults::Identity("ttyUSB0", "0101", kFrame);
    ASSERT_TRUE(memory.Remember(identity, WallClockMs()));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(memory.Remember(identity, WallClockMs()));
}

// The memory is looked through for entries past their span only once one
// may be; an entry older than all it held, come in later (a read of the
// folder, a record taken over), still goes at the next frame.
TEST(AcknowledgedResults, AnEntryPastItsSpanComeInLaterGoesAtTheNextFrame) {
    const std::string prefix = AcknowledgedResults::MachinePrefix("ttyUSB0", "0102");
    const std::string old = AcknowledgedResults::Identity("ttyUSB0", "0102", kFrame);
    struct Case {
        const char* what;
        std::function<void(AcknowledgedResults&, std::int64_t)> comeIn;
        std::string entry;
    };
    const Case cases[] = {
        {"added from a record", [&](AcknowledgedResults& m, std::int64_t at) { ASSERT_TRUE(m.Add(old, at)); }, old},
        {"read from the folder",
         [&](AcknowledgedResults& m, std::int64_t at) {
             kept::AcknowledgedState read;
             read.AddIdentity(old, at);
             m.AddAll(read);
         },
         old},
        {"a login read from the folder",
         [&](AcknowledgedResults& m, std::int64_t at) {
             kept::AcknowledgedState read;
             read.AddLogin(prefix, at);
             m.AddAll(read);
         },
         AcknowledgedResults::LoginMarker(prefix)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AcknowledgedResults::Bounds bounds;
        bounds.RememberedFor = 1h;
        AcknowledgedResults memory(bounds);
        memory.Loaded();
        const std::int64_t now = WallClockMs();
        ASSERT_TRUE(memory.Remember(AcknowledgedResults::Identity("ttyUSB0", "0101", kFrame), now));
        // Within its span when it comes in; past it a moment later.
        c.comeIn(memory, now - 3600 * 1000 + 200);
        ASSERT_TRUE(memory.Holds(c.entry));
        std::this_thread::sleep_for(400ms);
        EXPECT_TRUE(memory.Remember(AcknowledgedResults::Identity("ttyUSB0", "0101", kFrame + "1"), WallClockMs()));
        EXPECT_FALSE(memory.Holds(c.entry)) << "kept past its span";
        EXPECT_TRUE(memory.Holds(AcknowledgedResults::Identity("ttyUSB0", "0101", kFrame)));
    }
}

// A port thread asking before the spool's thread has read the folder waits
// for that read (within its bound), so a copy right after a start is known.
TEST(AcknowledgedResults, RememberWaitsForTheFirstReadOfTheFolder) {
    AcknowledgedResults memory;
    const std::string identity = AcknowledgedResults::Identity("ttyUSB0", "0101", kFrame);
    std::thread reader([&] {
        std::this_thread::sleep_for(200ms);
        memory.Add(identity, WallClockMs() - 5000);
        memory.Loaded();
    });
    EXPECT_FALSE(memory.Remember(identity, WallClockMs()));
    reader.join();
}

// Through the folder: a spool that kept the frame remembers it there, and
// the next spool on the folder knows it from the start.
class AcknowledgedAcrossStarts : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder_);
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::unique_ptr<ResultSpool> Spool() {
        return std::make_unique<ResultSpool>(KeptResultsPlace(folder_), [this](std::vector<UploadStep> steps) {
            for (UploadStep& step : steps) {
                recovered_.push_back(std::move(step));
            }
        });
    }
    static UploadStep Frame(const std::string& frame = kFrame) {
        UploadStep step;
        step.What = "card ******4d at machine 0101 (port ttyUSB0), its member to be named by the server";
        step.Machine = "0101";
        step.Port = "ttyUSB0";
        step.AcknowledgedAtMs = WallClockMs();
        step.Order = NextUploadOrder();
        step.ResultFrame = frame;
        step.FrameProtocol = 2;
        return step;
    }
    bool Exists(const std::string& name) const { return fs::exists(folder_ / name); }
    // The window asked for the service's stop, which the manager took and
    // which has ended: the window reads the folder again.
    static void StopEndedAt(ResultSpool& window) {
        window.StopAsked();
        window.StopAnswered(HandOver::Answer::Taken);
        window.StopEnded();
    }

    const fs::path root_ = fs::temp_directory_path() / ("acknowledged-" + std::to_string(::getpid()));
    const fs::path folder_ = root_ / "Kept results";
    std::vector<UploadStep> recovered_;
};

TEST_F(AcknowledgedAcrossStarts, AFrameKeptAtItsAcknowledgementIsKnownToTheNextStart) {
    {
        auto spool = Spool();
        const UploadStep step = Frame();
        ASSERT_FALSE(spool->AcknowledgedBeforeOrRemember(step));
        ASSERT_FALSE(spool->KeepAcknowledged(step).empty());
        EXPECT_TRUE(spool->AcknowledgedBeforeOrRemember(Frame())) << "a copy in the same run";
    }
    ASSERT_TRUE(Exists(kept::kAcknowledgedFile));
    auto next = Spool();
    EXPECT_TRUE(next->AcknowledgedBeforeOrRemember(Frame())) << "a copy after the start";
    std::string other = kFrame;
    other[27] = '9';
    EXPECT_FALSE(next->AcknowledgedBeforeOrRemember(Frame(other))) << "another result";
}

// The window reads the folder when it opens and stops the service only
// then: what the service acknowledged meanwhile (up to its stop, the copy's
// record taken by the server already or left on disk) is known to the
// window once the stop ended, before it opens the ports.
// A login at the machine ends its results as copies on disk too: the next
// start takes the same bytes from that machine as a new result, while
// another machine's stay copies.
TEST_F(AcknowledgedAcrossStarts, ALoginAtTheMachineIsKeptAcrossAStart) {
    UploadStep other = Frame();
    other.Machine = "0102";
    {
        auto spool = Spool();
        for (const UploadStep& step : {Frame(), other}) {
            ASSERT_FALSE(spool->AcknowledgedBeforeOrRemember(step));
            ASSERT_FALSE(spool->KeepAcknowledged(step).empty());
        }
        spool->LoginAccepted("ttyUSB0", "0101");
    }
    auto next = Spool();
    EXPECT_FALSE(next->AcknowledgedBeforeOrRemember(Frame())) << "a new ride of the same bytes after a login";
    EXPECT_TRUE(next->AcknowledgedBeforeOrRemember(other)) << "another machine's copy";
}

TEST_F(AcknowledgedAcrossStarts, AProgramThatStoppedBesideThisOneIsKnownOnceItsMemoryIsReadAgain) {
    auto window = Spool();
    std::string unrelated = kFrame;
    unrelated[27] = '7';
    ASSERT_FALSE(window->AcknowledgedBeforeOrRemember(Frame(unrelated))) << "the window's first read";
    struct Case {
        const char* what;
        bool removed;  // the server took it before the stop: no record left
    };
    const Case cases[] = {{"taken before the stop", true}, {"left on disk at the stop", false}};
    char variant = '1';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string frame = kFrame;
        frame[27] = variant++;
        {
            auto service = Spool();
            const UploadStep step = Frame(frame);
            ASSERT_FALSE(service->AcknowledgedBeforeOrRemember(step));
            const std::string record = service->KeepAcknowledged(step);
            ASSERT_FALSE(record.empty());
            if (c.removed) {
                service->Drop(record);
            }
        }
        StopEndedAt(*window);
        EXPECT_TRUE(window->AcknowledgedBeforeOrRemember(Frame(frame))) << "the machine's copy after the service's stop";
    }
}

// The window read the folder when it opened; while its stop of the service
// waited, she logged in again at the service, at the machine of her last
// ride: once the window reads the folder again, her next ride of the same
// bytes is a new result there, another machine's copy still a copy.
TEST_F(AcknowledgedAcrossStarts, ALoginAtTheOtherProgramSinceTheFirstReadEndsWhatThatReadHeld) {
    UploadStep other = Frame();
    other.Machine = "0102";
    {
        auto earlier = Spool();
        for (const UploadStep& step : {Frame(), other}) {
            ASSERT_FALSE(earlier->AcknowledgedBeforeOrRemember(step));
            earlier->Drop(earlier->KeepAcknowledged(step));
        }
    }
    auto window = Spool();
    std::string unrelated = kFrame;
    unrelated[27] = '7';
    ASSERT_FALSE(window->AcknowledgedBeforeOrRemember(Frame(unrelated))) << "the window's first read";
    {
        auto service = Spool();
        service->LoginAccepted("ttyUSB0", "0101");
    }
    StopEndedAt(*window);
    EXPECT_FALSE(window->AcknowledgedBeforeOrRemember(Frame())) << "her next ride of the same bytes";
    EXPECT_TRUE(window->AcknowledgedBeforeOrRemember(other)) << "another machine's copy";
}

// A kill after the frame's record was synced and before the memory's file
// was written: the record names the frame, and the next start knows it.
TEST_F(AcknowledgedAcrossStarts, AFrameRecordWithoutItsMemoryIsKnownFromTheRecord) {
    const UploadStep step = Frame();
    {
        std::ofstream(folder_ / "4242-ended-1.result", std::ios::binary) << EncodeUploadRecord(step);
    }
    auto spool = Spool();
    ASSERT_TRUE(ProcessMessagesUntil([&] { return recovered_.size() == 1; }, 10s));
    EXPECT_TRUE(spool->AcknowledgedBeforeOrRemember(Frame()));
}

// Such a record taken over, then taken by the server, and that program ended
// too: what it learned from the record is in its memory on disk, so the
// start after it knows the machine's copy though the record is gone; unless
// a login at the machine came after the result, which no record brings
// back.
TEST_F(AcknowledgedAcrossStarts, AnIdentityLearnedFromATakenOverRecordOutlivesTheRecord) {
    struct Case {
        const char* what;
        bool loginSince;
        char pulse;  // a result of its own
    };
    const Case cases[] = {{"no login at the machine since", false, '1'}, {"a login at the machine since", true, '2'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string frame = std::string(kFrame).replace(27, 1, 1, c.pulse);
        const UploadStep step = Frame(frame);
        if (c.loginSince) {
            // A login is kept on disk when it ends a result of its machine.
            auto before = Spool();
            std::string other = kFrame;
            other[27] = 'A';
            ASSERT_FALSE(before->AcknowledgedBeforeOrRemember(Frame(other)));
            before->LoginAccepted("ttyUSB0", "0101");
        }
        std::ofstream(folder_ / "4242-ended-1.result", std::ios::binary) << EncodeUploadRecord(step);
        recovered_.clear();
        {
            auto taking = Spool();
            ASSERT_TRUE(ProcessMessagesUntil([&] { return recovered_.size() == 1; }, 10s));
            std::ifstream journal(folder_ / kept::JournaledMemory::JournalFor(kept::kAcknowledgedFile));
            const std::string text{std::istreambuf_iterator<char>(journal), std::istreambuf_iterator<char>()};
            EXPECT_EQ(text.find(ResultSpool::IdentityOf(step)) != std::string::npos, !c.loginSince);
            taking->Drop(recovered_[0]);
            ASSERT_TRUE(ProcessMessagesUntil([&] { return !Exists(recovered_[0].RecordName); }, 10s));
        }
        auto next = Spool();
        EXPECT_EQ(next->AcknowledgedBeforeOrRemember(Frame(frame)), !c.loginSince);
    }
}

// The memory's file damaged, or a folder at its name: read as empty with a
// line, and written anew; no result is held back for it.
TEST_F(AcknowledgedAcrossStarts, AnUnreadableMemoryIsWrittenAnew) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
    };
    const Case cases[] = {
        {"not JSON", [](const fs::path& file) { std::ofstream(file) << "{\"taken last\":1,"; }},
        {"another format", [](const fs::path& file) { std::ofstream(file) << R"({"taken last":9,"visit activities":{}})"; }},
        {"a folder", [](const fs::path& file) { fs::create_directory(file); }},
    };
    char variant = '1';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string frame = kFrame;
        frame[27] = variant++;
        const fs::path file = folder_ / kept::kAcknowledgedFile;
        fs::remove_all(file);
        fs::remove_all(folder_ / (std::string(kept::kAcknowledgedFile) + ".damaged"));
        c.spoil(file);
        auto spool = Spool();
        const UploadStep step = Frame(frame);
        EXPECT_FALSE(spool->AcknowledgedBeforeOrRemember(step));
        ASSERT_FALSE(spool->KeepAcknowledged(step).empty());
        spool.reset();
        auto next = Spool();
        EXPECT_TRUE(next->AcknowledgedBeforeOrRemember(Frame(frame)));
    }
}

// A hostile memory's file: a link to a file elsewhere (neither read nor
// written through), one far beyond its bound, entries of the wrong types, and
// bytes that are no UTF-8. None stops the spool; its own results are
// remembered and known to the next start, and a valid entry beside wrong
// ones still counts.
TEST_F(AcknowledgedAcrossStarts, AHostileMemoryFileHoldsNoResultBackAndNothingElsewhereIsTouched) {
    const std::string valid = AcknowledgedResults::Identity("ttyUSB0", "0101", kFrame);
    const std::string planted = std::string(R"({"taken last":1,"visit activities":{")") +
                             valid + R"(":{"order":1,"taken at":)" + std::to_string(WallClockMs()) + "}";
    const fs::path outside = root_ / "elsewhere.json";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        bool validKnown;  // the valid entry planted is read
    };
    const Case cases[] = {
        {"a link to a file elsewhere",
         [&](const fs::path& file) {
             std::ofstream(outside) << planted << "}}";
             fs::create_symlink(outside, file);
         },
         false},
        {"far beyond its bound",
         [&](const fs::path& file) {
             std::ofstream out(file);
             out << planted;
             for (int i = 0; i < 40000; ++i) {
                 out << ",\"0102 " << std::string(64, 'a') << i << R"(":{"order":1,"taken at":1})";
             }
             out << "}}";
         },
         false},
        {"entries of the wrong types",
         [&](const fs::path& file) {
             std::ofstream(file) << planted << R"(,"a":"b","c":[1],"d":{"order":"1","taken at":1},)"
                                 << R"("e":{"order":1,"taken at":"now"},"f":{"order":-1,"taken at":1}}})";
         },
         true},
        {"no UTF-8", [&](const fs::path& file) { std::ofstream(file) << planted << ",\"\xff\xfe\":{}}}"; }, false},
    };
    char variant = '1';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = folder_ / kept::kAcknowledgedFile;
        fs::remove_all(file);
        fs::remove_all(outside);
        c.plant(file);
        std::string outsideBefore;
        if (fs::exists(outside)) {
            std::ifstream in(outside);
            outsideBefore.assign(std::istreambuf_iterator<char>(in), {});
        }
        std::string frame = kFrame;
        frame[27] = variant++;
        {
            auto spool = Spool();
            EXPECT_EQ(spool->AcknowledgedBeforeOrRemember(Frame(kFrame)), c.validKnown);
            const UploadStep step = Frame(frame);
            EXPECT_FALSE(spool->AcknowledgedBeforeOrRemember(step));
            const std::string record = spool->KeepAcknowledged(step);
            ASSERT_FALSE(record.empty());
            spool->Drop(record);
        }
        auto next = Spool();
        EXPECT_TRUE(next->AcknowledgedBeforeOrRemember(Frame(frame))) << "its own result, known from the memory alone";
        EXPECT_FALSE(fs::is_symlink(file));
        if (!outsideBefore.empty()) {
            std::ifstream in(outside);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), outsideBefore) << "written through the link";
        }
    }
}

}  // namespace
