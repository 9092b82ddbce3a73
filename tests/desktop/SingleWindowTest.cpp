// The window's lock: the first holder writes its process id, a second is
// told who holds it, and a lock file planted as a link (or a second name of
// another file) is neither followed nor written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/SingleWindow.h"
#include "tests/support/settings/TempSettingsFolder.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SingleWindowLock, TheFirstHoldsItAndASecondIsToldWhichProcessDoes) {
    TempSettingsFolder folder;
    const fs::path root = folder.Root();
    {
        const SingleWindowLock first(root);
        ASSERT_EQ(first.Outcome(), SingleWindowLock::State::Held) << first.Problem();
        EXPECT_EQ(Read(root / kWindowLockFileName), std::to_string(::getpid()) + "\n");
        const SingleWindowLock second(root);
        EXPECT_EQ(second.Outcome(), SingleWindowLock::State::OtherWindow);
        EXPECT_EQ(second.OtherProcess(), ::getpid());
    }
    // The first gone, the lock is free again.
    const SingleWindowLock again(root);
    EXPECT_EQ(again.Outcome(), SingleWindowLock::State::Held);
}

TEST(SingleWindowLock, APlantedLinkOrSecondNameIsNeitherFollowedNorWritten) {
    TempSettingsFolder folder;
    const fs::path root = folder.Root();
    const fs::path victim = root / "victim";
    std::ofstream(victim) << "keep me\n";
    fs::create_symlink(victim, root / kWindowLockFileName);
    {
        const SingleWindowLock lock(root);
        EXPECT_EQ(lock.Outcome(), SingleWindowLock::State::Unavailable);
        EXPECT_NE(lock.Problem().find("symbolic link"), std::string::npos) << lock.Problem();
    }
    fs::remove(root / kWindowLockFileName);
    fs::create_hard_link(victim, root / kWindowLockFileName);
    {
        const SingleWindowLock lock(root);
        EXPECT_EQ(lock.Outcome(), SingleWindowLock::State::Unavailable);
    }
    EXPECT_EQ(Read(victim), "keep me\n");
}

}  // namespace
