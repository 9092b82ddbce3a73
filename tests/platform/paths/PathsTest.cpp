// Common documents folder, program folder and the settings file's file
// operations, in a temporary folder.
#include "platform/paths/Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Fixture that gives each test a fresh, empty folder under the system temporary folder and puts
// KELVO_COMMON_DOCUMENTS back afterwards, so a test that changes the variable cannot change what a
// later test sees.
class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700, so
        // it needs the string's own writable buffer; a null result stops the test before folder_
        // is set.
        std::string pattern = (fs::temp_directory_path() / "kelvo-paths-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        // Only a value that is set is kept; an unset variable leaves old_ empty, so TearDown
        // removes the variable instead of leaving it set to some value.
        if (const char* old = std::getenv("KELVO_COMMON_DOCUMENTS")) old_ = old;
    }
    void TearDown() override {
        // Puts back the value from before the test, or removes the variable when there was none.
        if (old_) setenv("KELVO_COMMON_DOCUMENTS", old_->c_str(), 1);
        else unsetenv("KELVO_COMMON_DOCUMENTS");
        // remove_all deletes the links, the FIFO and the files a test left behind; it removes
        // symbolic links themselves and does not follow them.
        fs::remove_all(folder_);
    }
    // Binary mode keeps newlines as written; the temporary stream is flushed and closed at the end
    // of the statement, so the file is complete before the next line reads it.
    static void Put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    // Returns the file's exact bytes; a file that cannot be opened gives an empty string.
    static std::string Get(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Only the permission bits: masking with 07777 drops the file-type bits, so an owner-only
    // regular file reads 0600. A failed stat records a test failure and returns 0.
    static mode_t Mode(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    // This test's own folder, created fresh in SetUp.
    fs::path folder_;
    // The variable's value before the test, or empty when it was unset.
    std::optional<std::string> old_;
};

}  // namespace

TEST_F(PathsTest, CommonDocumentsFolderFollowsTheVariable) {
    // A folder that exists is returned exactly as the variable names it.
    setenv("KELVO_COMMON_DOCUMENTS", folder_.c_str(), 1);
    ASSERT_TRUE(CommonDocumentsFolder().has_value());
    EXPECT_EQ(*CommonDocumentsFolder(), folder_);

    // A named folder that does not exist gives no value and is not created.
    setenv("KELVO_COMMON_DOCUMENTS", (folder_ / "absent").c_str(), 1);
    EXPECT_FALSE(CommonDocumentsFolder().has_value());  // cannot be had; not created
    EXPECT_FALSE(FolderExists(folder_ / "absent"));

    setenv("KELVO_COMMON_DOCUMENTS", "", 1);
    // value_or lets the check accept either answer, /var/lib or no folder at all, while any other
    // folder fails.
    const auto fallback = CommonDocumentsFolder();
    EXPECT_EQ(fallback.value_or("/var/lib"), fs::path("/var/lib"));
    unsetenv("KELVO_COMMON_DOCUMENTS");
    EXPECT_EQ(CommonDocumentsFolder().value_or("/var/lib"), fs::path("/var/lib"));
}

TEST_F(PathsTest, ProgramFolderHoldsTheRunningProgram) {
    const fs::path folder = ProgramFolder();
    EXPECT_TRUE(folder.is_absolute());
    // The running test program has this name, so the folder must be the one that holds the
    // executable.
    EXPECT_TRUE(FileExists(folder / "platform_paths_tests"));
}

TEST_F(PathsTest, FoldersAndFiles) {
    const fs::path made = folder_ / "KELVO";
    EXPECT_TRUE(CreateFolder(made));
    EXPECT_TRUE(FolderExists(made));
    EXPECT_FALSE(FileExists(made));
    // CreateFolder is true only when it made the folder: false for one already there and false
    // when the parent is missing.
    EXPECT_FALSE(CreateFolder(made));                        // exists already
    EXPECT_FALSE(CreateFolder(folder_ / "no" / "parent"));  // one level only
    Put(made / "f", "x");
    EXPECT_TRUE(FileExists(made / "f"));
    EXPECT_FALSE(FolderExists(made / "f"));
}

TEST_F(PathsTest, CopyNeverOverwrites) {
    const fs::path source = folder_ / "source.ini";
    const fs::path target = folder_ / "Settings.ini";
    Put(source, "[Settings]\nAuthPassword=x\n");
    ASSERT_TRUE(CopyFileNoOverwrite(source, target));
    EXPECT_EQ(Get(target), "[Settings]\nAuthPassword=x\n");
    // folder_ comes from mkdtemp with mode 0700, which has no group write, so the copy is
    // owner-only.
    EXPECT_EQ(Mode(target), 0600u);

    Put(source, "changed");
    // The second copy fails and the target keeps the first content, even though the source has
    // changed.
    EXPECT_FALSE(CopyFileNoOverwrite(source, target));
    EXPECT_EQ(Get(target), "[Settings]\nAuthPassword=x\n");
    // A missing source fails without creating anything at the target name.
    EXPECT_FALSE(CopyFileNoOverwrite(folder_ / "missing.ini", folder_ / "other.ini"));
    EXPECT_FALSE(FileExists(folder_ / "other.ini"));
}

// A copy ended half-way (the program killed, a reboot meanwhile) leaves no
// part of the file at its name: the next start would take it for the whole
// settings file and never copy it again. The source is a FIFO the test
// feeds, so the copy is caught with half the file read.
TEST_F(PathsTest, ACopyEndedHalfWayLeavesNothingAtTheName) {
    const fs::path source = folder_ / "source.ini";
    const fs::path settings = folder_ / "settings";
    const fs::path target = settings / "Settings.ini";
    ASSERT_TRUE(CreateFolder(settings));
    // With no data written, a read of a FIFO waits, so the child's copy stops partway with exactly
    // the half that the test writes.
    ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
    const std::string half = "[Settings]\nAddress=gym.example.com\n";
    // A separate process lets SIGKILL end the copy mid-way, with no chance for it to clean up, as
    // a crash would.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CopyFileNoOverwrite(source, target);
        ::_exit(0);
    }
    // Opening the write end lets the child's open of the FIFO go through; O_CLOEXEC has no effect
    // here because no exec follows.
    const int feed = ::open(source.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(::write(feed, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    // Bounded: until the half is in some file of the settings folder.
    bool written = false;
    // Up to 3000 polls at 10 ms, about 30 s: any file in the settings folder, whatever its name,
    // that reaches the half's size shows the copy has written all it read.
    for (int i = 0; i < 3000 && !written; ++i) {
        for (const fs::directory_entry& entry : fs::directory_iterator(settings)) {
            std::error_code ec;
            // The error_code form does not throw when an entry vanishes between listing and
            // sizing; it then returns the largest uintmax_t, which never equals the half's size.
            written = written || fs::file_size(entry.path(), ec) == half.size();
        }
        if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(feed);
    ASSERT_TRUE(written);
    // Get in the message shows what lay at the name, if anything did.
    EXPECT_FALSE(fs::exists(target)) << Get(target);

    // The next start copies the whole file.
    ASSERT_EQ(::unlink(source.c_str()), 0);
    // After the unlink, Put makes a regular file at the same path, so this copy reads to its end
    // without waiting.
    Put(source, half + "AuthPassword=x\n");
    ASSERT_TRUE(CopyFileNoOverwrite(source, target));
    EXPECT_EQ(Get(target), half + "AuthPassword=x\n");
    EXPECT_EQ(Mode(target), 0600u);
}

TEST_F(PathsTest, CopyIntoAGroupSharedFolderIsGroupReadable) {
    const fs::path shared = folder_ / "shared";
    ASSERT_TRUE(CreateFolder(shared));
    // chmod sets exactly 0770 regardless of the umask, so the folder is surely group-writable.
    ASSERT_EQ(chmod(shared.c_str(), 0770), 0);
    Put(folder_ / "source.ini", "x");
    ASSERT_TRUE(CopyFileNoOverwrite(folder_ / "source.ini", shared / "Settings.ini"));
    EXPECT_EQ(Mode(shared / "Settings.ini"), 0660u);
    // Same rule for folder_: a group-writable folder gives 0660, otherwise 0600; mkdtemp's 0700
    // gives 0600.
    EXPECT_EQ(PrivateFileModeFor(folder_), Mode(folder_) & S_IWGRP ? 0660u : 0600u);
}

TEST_F(PathsTest, ReplaceFileWholeKeepsTheModeAndLeavesNoTemporaryFile) {
    const fs::path file = folder_ / "Settings.ini";
    Put(file, "old");
    // 0640 is neither 0600 nor 0660, so the check below shows that the replacement keeps the old
    // file's mode rather than picking one.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    std::string why;
    ASSERT_TRUE(ReplaceFileWhole(file, "new content", why)) << why;
    EXPECT_EQ(Get(file), "new content");
    EXPECT_EQ(Mode(file), 0640u);

    const fs::path fresh = folder_ / "fresh.json";
    ASSERT_TRUE(ReplaceFileWhole(fresh, "{}", why)) << why;
    // A file that did not exist gets the folder's private mode.
    EXPECT_EQ(Mode(fresh), PrivateFileModeFor(folder_));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++entries;
    // Only Settings.ini and fresh.json may remain; a temporary file left by either write would
    // make the count 3.
    EXPECT_EQ(entries, 2u) << "a temporary file was left behind";
}

// The build links Settings.ini beside each program to one file: a write
// through the link must reach that file and keep the link.
TEST_F(PathsTest, ReplaceFileWholeWritesThroughSymbolicLinks) {
    const fs::path real = folder_ / "real" / "Settings.ini";
    ASSERT_TRUE(CreateFolder(folder_ / "real"));
    Put(real, "old");
    ASSERT_EQ(chmod(real.c_str(), 0600), 0);
    // A relative link target resolves from the link's own folder, so hop points at
    // folder_/real/Settings.ini.
    fs::create_symlink("real/Settings.ini", folder_ / "hop");      // relative
    // Settings.ini points at hop, so the write has to follow two links to reach the real file.
    fs::create_symlink(folder_ / "hop", folder_ / "Settings.ini");  // absolute, to a link
    std::string why;
    ASSERT_TRUE(ReplaceFileWhole(folder_ / "Settings.ini", "new", why)) << why;
    EXPECT_TRUE(fs::is_symlink(folder_ / "Settings.ini"));
    EXPECT_TRUE(fs::is_symlink(folder_ / "hop"));
    EXPECT_EQ(Get(real), "new");
    EXPECT_EQ(Mode(real), 0600u);
    // WriteTarget resolves the whole chain to the final file.
    EXPECT_EQ(WriteTarget(folder_ / "Settings.ini"), folder_ / "real" / "Settings.ini");
}

TEST_F(PathsTest, ReplaceFileWholeFailsWithoutTouchingTheOldFile) {
    std::string why;
    EXPECT_FALSE(ReplaceFileWhole(folder_ / "no-such-folder" / "Settings.ini", "x", why));
    // The reason carries the system's text for a missing path.
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;

    fs::create_symlink("loop-b", folder_ / "loop-a");
    // Each link names the other, so following them never reaches a file.
    fs::create_symlink("loop-a", folder_ / "loop-b");
    // Cleared so the check below sees only the reason from this call.
    why.clear();
    EXPECT_FALSE(ReplaceFileWhole(folder_ / "loop-a", "x", why));
    EXPECT_FALSE(why.empty());
}
