// The folder's memories (taken-last, acknowledged results) as a snapshot
// and a journal: what is read back after appends, compactions, crashes in
// between, damaged or hostile files, and two programs writing at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/kept_results/AcknowledgedFile.h"
#include "engine/kept_results/AcknowledgedResults.h"
#include "engine/kept_results/KeptFolder.h"
#include "engine/kept_results/TakenLast.h"
#include "engine/server/UploadStep.h"
#include "tests/support/log/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kJournal = "taken-last.journal";
constexpr const char* kAckJournal = "acknowledged.journal";

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::size_t LinesNaming(const LogCapture& log, const std::string& name) {
    const std::vector<std::string> lines = log.Lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(name) != std::string::npos; }));
}

class MemoryFolder : public testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(root_);
        fs::create_directories(folder_);
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
        fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        ::close(fd_);
        fs::remove_all(root_);
    }
    fs::path At(const std::string& name) const { return folder_ / name; }

    const std::int64_t now_ = WallClockMs();
    const fs::path root_ = fs::temp_directory_path() / ("kelvo-memory-" + std::to_string(::getpid()));
    const fs::path folder_ = root_ / "Kept results";
    int fd_ = -1;
};

std::uint64_t OrderAt(std::int64_t ms) { return static_cast<std::uint64_t>(ms) * 1000; }

// Each flush is one append; the newest order of a visit activity wins
// whichever program wrote it, and the snapshot an older program reads is
// whole once the journal is folded in.
TEST_F(MemoryFolder, TakenEntriesAreAppendedAndTheNewestOrderWins) {
    kept::TakenLast first(100, 24h);
    first.Remember("primary 1/", OrderAt(now_ - 20));
    first.Remember("primary 1/", OrderAt(now_ - 30));  // an older result of it, taken later
    first.Remember("primary 2/", OrderAt(now_ - 10));
    first.Flush(fd_);
    EXPECT_FALSE(fs::exists(At(kept::kTakenFile))) << "a result taken rewrote the snapshot";
    const std::string journal = ReadText(At(kJournal));
    EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 3);

    kept::TakenLast second(100, 24h);
    second.Remember("primary 1/", OrderAt(now_ - 5));
    second.Flush(fd_);
    const kept::TakenMap read = first.Load(fd_);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read.at("primary 1/").Order, OrderAt(now_ - 5));
    EXPECT_EQ(read.at("primary 2/").Order, OrderAt(now_ - 10));

    first.CompactIfDue(fd_, true);
    EXPECT_FALSE(fs::exists(At(kJournal)));
    kept::TakenMap snapshot;
    ASSERT_TRUE(kept::DecodeTaken(ReadText(At(kept::kTakenFile)), snapshot));
    EXPECT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot.at("primary 1/").Order, OrderAt(now_ - 5));
}

// A login at a machine ends the identities acknowledged before it there, in
// whatever order the lines stand (two programs append side by side), and no
// others.
TEST_F(MemoryFolder, ALoginEndsItsMachinesEarlierIdentitiesWhateverTheOrderOfTheLines) {
    const std::string a = AcknowledgedResults::MachinePrefix("ttyUSB0", "0101");
    const std::string b = AcknowledgedResults::MachinePrefix("ttyUSB0", "0102");
    struct Line {
        bool login;
        std::string key;
        std::int64_t at;
    };
    struct Case {
        const char* what;
        std::vector<Line> lines;
        std::vector<std::string> held;
    };
    const std::string a1 = a + std::string(64, '1');
    const std::string a2 = a + std::string(64, '2');
    const std::string b1 = b + std::string(64, '1');
    const Case cases[] = {
        {"an identity, then its machine's login", {{false, a1, now_ - 30}, {true, a, now_ - 20}}, {}},
        {"the login written first", {{true, a, now_ - 20}, {false, a1, now_ - 30}}, {}},
        {"an identity after the login", {{true, a, now_ - 20}, {false, a2, now_ - 10}}, {a2}},
        {"before and after", {{false, a1, now_ - 30}, {true, a, now_ - 20}, {false, a2, now_ - 10}}, {a2}},
        {"another machine's", {{false, b1, now_ - 30}, {true, a, now_ - 20}}, {b1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(At(kAckJournal));
        fs::remove(At(kept::kAcknowledgedFile));
        kept::AcknowledgedFile writer(100, 24h);
        for (const Line& line : c.lines) {
            if (line.login) {
                writer.LoginAt(line.key, line.at);
            } else {
                writer.Remember(line.key, line.at);
            }
            writer.Flush(fd_);  // one line a flush, as two programs would write them
        }
        for (bool compacted : {false, true}) {
            SCOPED_TRACE(compacted ? "from the snapshot" : "from the journal");
            if (compacted) {
                writer.CompactIfDue(fd_, true);
            }
            kept::AcknowledgedFile reader(100, 24h);
            std::vector<std::string> held;
            for (const auto& [identity, entry] : reader.Load(fd_).Identities) {
                held.push_back(identity);
            }
            EXPECT_EQ(held, c.held);
        }
    }
}

// A compaction renames the new snapshot into place, then removes the
// journal; a crash between the two leaves a journal the snapshot holds
// already, which replays to the same memory.
TEST_F(MemoryFolder, ACrashBetweenACompactionAndTheJournalsRemovalReplaysHarmlessly) {
    const std::string a = AcknowledgedResults::MachinePrefix("ttyUSB0", "0101");
    kept::AcknowledgedFile acknowledged(100, 24h);
    acknowledged.Remember(a + std::string(64, '1'), now_ - 30);
    acknowledged.LoginAt(a, now_ - 20);
    acknowledged.Remember(a + std::string(64, '2'), now_ - 10);
    acknowledged.Flush(fd_);
    kept::TakenLast taken(100, 24h);
    taken.Remember("primary 1/", OrderAt(now_ - 30));
    taken.Remember("primary 1/", OrderAt(now_ - 10));
    taken.Flush(fd_);
    const std::string ackJournal = ReadText(At(kAckJournal));
    const std::string takenJournal = ReadText(At(kJournal));
    const kept::AcknowledgedState ackBefore = acknowledged.Load(fd_);
    const kept::TakenMap takenBefore = taken.Load(fd_);

    acknowledged.CompactIfDue(fd_, true);
    taken.CompactIfDue(fd_, true);
    ASSERT_FALSE(fs::exists(At(kAckJournal)));
    WriteText(At(kAckJournal), ackJournal);
    WriteText(At(kJournal), takenJournal);

    LogCapture log;
    kept::AcknowledgedFile ackAfter(100, 24h);
    const kept::AcknowledgedState replayed = ackAfter.Load(fd_);
    EXPECT_EQ(replayed.Identities.size(), 1u);
    EXPECT_EQ(replayed.Identities.count(a + std::string(64, '2')), 1u);
    EXPECT_EQ(replayed.Identities.size(), ackBefore.Identities.size());
    EXPECT_EQ(replayed.Logins.at(a).AtMs, ackBefore.Logins.at(a).AtMs);
    kept::TakenLast takenAfter(100, 24h);
    const kept::TakenMap takenReplayed = takenAfter.Load(fd_);
    ASSERT_EQ(takenReplayed.size(), takenBefore.size());
    EXPECT_EQ(takenReplayed.at("primary 1/").Order, OrderAt(now_ - 10));
    EXPECT_TRUE(log.Lines().empty()) << testing::PrintToString(log.Lines());
}

// acknowledged.json as the previous program version wrote it (the
// taken-last form, logins as "<machine> login"): its identities and logins
// are read, and the file is in this version's form from the next write on.
TEST_F(MemoryFolder, AnAcknowledgedFileOfTheEarlierFormIsReadOnceAndWrittenAnew) {
    const std::string a = AcknowledgedResults::MachinePrefix("ttyUSB0", "0101");
    const std::string b = AcknowledgedResults::MachinePrefix("ttyUSB1", "0101");
    kept::TakenMap earlier;
    earlier[a + std::string(64, '1')] = kept::Taken{1, now_ - 30};  // before a's login
    earlier[AcknowledgedResults::LoginMarker(a)] = kept::Taken{OrderAt(now_ - 20), now_ - 20};
    earlier[a + std::string(64, '2')] = kept::Taken{1, now_ - 10};
    earlier[b + std::string(64, '3')] = kept::Taken{1, now_ - 10};
    WriteText(At(kept::kAcknowledgedFile), kept::EncodeTaken(earlier));

    kept::AcknowledgedFile memory(100, 24h);
    const kept::AcknowledgedState read = memory.Load(fd_);
    EXPECT_EQ(read.Identities.size(), 2u);
    EXPECT_EQ(read.Identities.count(a + std::string(64, '2')), 1u);
    EXPECT_EQ(read.Identities.count(b + std::string(64, '3')), 1u);
    ASSERT_EQ(read.Logins.count(a), 1u);
    EXPECT_EQ(read.Logins.at(a).AtMs, now_ - 20);

    memory.Remember(b + std::string(64, '4'), now_);
    memory.Flush(fd_);
    kept::AcknowledgedState rewritten;
    EXPECT_EQ(kept::DecodeAcknowledged(ReadText(At(kept::kAcknowledgedFile)), rewritten),
              kept::AcknowledgedFormat::Current);
    EXPECT_EQ(rewritten.Identities.size(), 3u);
    EXPECT_EQ(rewritten.Logins.count(a), 1u);
    // Loaded into the memory of this run, a login still ends a's earlier ones.
    AcknowledgedResults results;
    results.AddAll(rewritten);
    results.Loaded();
    EXPECT_TRUE(results.Holds(a + std::string(64, '2')));
    EXPECT_FALSE(results.Add(a + std::string(64, '1'), now_ - 30));
}

// A journal damaged by a power cut, by hand or by a hostile user: one line,
// the entries that are whole still count, the journal is written anew at the
// next write, never through a link, and no entry appended after it is lost.
TEST_F(MemoryFolder, ADamagedOrHostileJournalGetsOneLineAndLosesNoLaterEntry) {
    const fs::path outside = root_ / "elsewhere";
    const std::string good = R"({"visit activity":"primary 1/","order":)" + std::to_string(OrderAt(now_ - 10)) +
                             R"(,"taken at":)" + std::to_string(now_ - 10) + "}\n";
    const std::string outsideText = "not the program's\n";
    struct Case {
        const char* what;
        std::function<void(const fs::path& journal)> plant;
        bool goodKept;  // the whole entry planted still counts
    };
    const Case cases[] = {
        {"a line cut short by a power cut",
         [&](const fs::path& journal) { WriteText(journal, good + R"({"visit activity":"primary 2/","ord)"); },
         true},
        {"garbage between lines", [&](const fs::path& journal) { WriteText(journal, "\x01garbage\xff\n" + good); }, true},
        {"nothing but zeros", [&](const fs::path& journal) { WriteText(journal, good + std::string(300, '\0')); }, true},
        {"stamps out of range",
         [&](const fs::path& journal) {
             WriteText(journal, good + R"({"visit activity":"primary 2/","order":1,"taken at":-5})" "\n" +
                                    R"({"visit activity":"primary 3/","order":18446744073709551615,"taken at":1})" "\n");
         },
         true},
        {"entries of the wrong types",
         [&](const fs::path& journal) {
             WriteText(journal, good + R"({"visit activity":7,"order":1,"taken at":1})" "\n" + R"([1,2])" "\n");
         },
         true},
        {"far past its bound",
         [&](const fs::path& journal) {
             std::string text;
             while (text.size() < 64 * 1024) {
                 text += good;
             }
             WriteText(journal, text);
         },
         false},
        {"a folder", [](const fs::path& journal) { fs::create_directories(journal / "inside"); }, false},
        {"a link to a file elsewhere",
         [&](const fs::path& journal) {
             WriteText(outside, outsideText);
             fs::create_symlink(outside, journal);
         },
         false},
        {"a second name of a file elsewhere",
         [&](const fs::path& journal) {
             WriteText(outside, outsideText);
             fs::create_hard_link(outside, journal);
         },
         false},
        {"a fifo", [](const fs::path& journal) { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); }, false},
    };
    kept::TakenMap snapshot;
    snapshot["primary 0/"] = kept::Taken{OrderAt(now_ - 50), now_ - 50};
    const kept::JournalBounds bounds{4 * 1024, 8 * 1024};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {kJournal, "taken-last.journal.damaged", kept::kTakenFile}) {
            fs::remove_all(At(name));
        }
        fs::remove_all(outside);
        WriteText(At(kept::kTakenFile), kept::EncodeTaken(snapshot));
        c.plant(At(kJournal));
        LogCapture log;
        kept::TakenLast program(100, 24h, bounds);
        const kept::TakenMap read = program.Load(fd_);
        EXPECT_EQ(read.count("primary 0/"), 1u) << "the snapshot beside it";
        EXPECT_EQ(read.count("primary 1/"), c.goodKept ? 1u : 0u);
        EXPECT_EQ(read.count("primary 2/") + read.count("primary 3/"), 0u);
        program.Remember("primary 4/", OrderAt(now_));
        program.Flush(fd_);
        program.Remember("primary 5/", OrderAt(now_));
        program.Flush(fd_);

        kept::TakenLast next(100, 24h, bounds);
        const kept::TakenMap after = next.Load(fd_);
        for (const char* key : {"primary 0/", "primary 4/", "primary 5/"}) {
            EXPECT_EQ(after.count(key), 1u) << key;
        }
        EXPECT_EQ(after.count("primary 1/"), c.goodKept ? 1u : 0u);
        EXPECT_EQ(LinesNaming(log, "taken-last."), 1u) << testing::PrintToString(log.Lines());
        EXPECT_FALSE(fs::is_symlink(At(kJournal)));
        if (fs::exists(outside)) {
            EXPECT_EQ(ReadText(outside), outsideText) << "written through";
        }
    }
}

// Another program killed in the middle of its append, after this one read
// the journal: this program's next entry starts a line of its own, so the
// cut line does not take it along.
TEST_F(MemoryFolder, AnEntryAppendedAfterAnotherProgramsCutLineIsKept) {
    kept::AcknowledgedFile memory(100, 24h);
    memory.Remember("a 0101 1", now_);
    memory.Flush(fd_);
    EXPECT_EQ(memory.Load(fd_).Identities.size(), 1u);
    {
        std::ofstream(At(kAckJournal), std::ios::binary | std::ios::app) << R"({"identity":"b 0101 1","a)";
    }
    memory.Remember("a 0101 2", now_);
    memory.Flush(fd_);
    kept::AcknowledgedFile reader(100, 24h);
    const kept::AcknowledgedState read = reader.Load(fd_);
    EXPECT_EQ(read.Identities.count("a 0101 1"), 1u);
    EXPECT_EQ(read.Identities.count("a 0101 2"), 1u) << ReadText(At(kAckJournal));
}

// The journal stays within its bounds as results are taken one by one: it
// is folded in when idle past the first, at the next write past the second,
// and nothing is lost on the way.
TEST_F(MemoryFolder, TheJournalIsFoldedInPastItsBoundsAndLosesNothing) {
    const kept::JournalBounds bounds{2 * 1024, 8 * 1024};
    kept::TakenLast memory(1000, 24h, bounds);
    std::size_t largest = 0;
    bool foldedWhenIdle = false;
    for (int i = 0; i < 400; ++i) {
        memory.Remember("primary " + std::to_string(i) + "/", OrderAt(now_ - 1000 + i));
        memory.Flush(fd_);
        const std::size_t bytes = fs::exists(At(kJournal)) ? fs::file_size(At(kJournal)) : 0;
        largest = std::max(largest, bytes);
        if (i % 50 == 49) {
            memory.CompactIfDue(fd_);
            const std::size_t after = fs::exists(At(kJournal)) ? fs::file_size(At(kJournal)) : 0;
            EXPECT_EQ(after, bytes >= bounds.CompactAtBytes ? 0u : bytes) << i;
            foldedWhenIdle = foldedWhenIdle || after < bytes;
        }
    }
    EXPECT_TRUE(foldedWhenIdle);
    EXPECT_LT(largest, bounds.ForceAtBytes + 200) << "past the hard bound";
    kept::TakenLast reader(1000, 24h, bounds);
    EXPECT_EQ(reader.Load(fd_).size(), 400u);
}

// Two programs on one folder append and fold in at once: every entry of
// either is read back (appends and compactions take the folder's turn; a
// compaction never drops what the other appended meanwhile).
TEST_F(MemoryFolder, TwoProgramsWritingAtOnceLoseNoEntry) {
    constexpr int kEach = 300;
    const kept::JournalBounds bounds{1024, 3 * 1024};
    const auto program = [&](char which) {
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        kept::AcknowledgedFile memory(10000, 24h, bounds);
        for (int i = 0; i < kEach; ++i) {
            memory.Remember(std::string(1, which) + " 0101 " + std::to_string(i), now_);
            memory.Flush(fd);
            if (i % 7 == 0) {
                memory.CompactIfDue(fd);
            }
        }
        ::close(fd);
    };
    std::thread first(program, 'a');
    std::thread second(program, 'b');
    first.join();
    second.join();
    kept::AcknowledgedFile reader(10000, 24h, bounds);
    EXPECT_EQ(reader.Load(fd_).Identities.size(), 2u * kEach);
}

}  // namespace
