// The window's lock: the first holder writes its process id, a second is
// told who holds it; a held lock keeps a second window out whatever names it
// has; whatever else stands at the lock's name is renamed aside (each time
// under a new name), never followed or written, and a lock of its own made
// in its place; where no lock can be taken at all, the window is told why.
// Its place is the settings folder, whatever the settings file does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/SingleWindow.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"
#include "tests/support/disk/Immutable.h"
#include "tests/support/settings/TempSettingsFolder.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string OwnId() { return std::to_string(::getpid()) + "\n"; }

TEST(SingleWindowLock, TheFirstHoldsItAndASecondIsToldWhichProcessDoes) {
    TempSettingsFolder folder;
    const fs::path root = folder.Root();
    {
        const SingleWindowLock first(root);
        ASSERT_EQ(first.Outcome(), SingleWindowLock::State::Held) << first.Problem();
        EXPECT_EQ(Read(root / kWindowLockFileName), OwnId());
        const SingleWindowLock second(root);
        EXPECT_EQ(second.Outcome(), SingleWindowLock::State::OtherWindow);
        EXPECT_EQ(second.OtherProcess(), ::getpid());
    }
    // The first gone, the lock is free again.
    const SingleWindowLock again(root);
    EXPECT_EQ(again.Outcome(), SingleWindowLock::State::Held);
}

// Something planted at the lock's name, and the kind lstat sees it as once
// renamed aside.
struct Planted {
    const char* what;
    std::function<void(const fs::path& name, const fs::path& victim)> plant;
    mode_t kind;
};

void BindSocket(const fs::path& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(name.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, name.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
}

const Planted kPlanted[] = {
    {"a link to another file", [](const fs::path& name, const fs::path& victim) { fs::create_symlink(victim, name); },
     S_IFLNK},
    {"a link leading nowhere",
     [](const fs::path& name, const fs::path& victim) { fs::create_symlink(victim.string() + ".missing", name); },
     S_IFLNK},
    {"a second name of another file",
     [](const fs::path& name, const fs::path& victim) { fs::create_hard_link(victim, name); }, S_IFREG},
    {"a folder",
     [](const fs::path& name, const fs::path&) {
         fs::create_directory(name);
         std::ofstream(name / "inside") << "kept\n";
     },
     S_IFDIR},
    {"a FIFO", [](const fs::path& name, const fs::path&) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }, S_IFIFO},
    {"a socket", [](const fs::path& name, const fs::path&) { BindSocket(name); }, S_IFSOCK},
};

// Whatever stands at the name neither keeps the window out nor lets two in:
// it is renamed aside unread, and the lock made in its place works as any.
// Planted again at once (within the same second), it is renamed aside again
// under a name of its own.
TEST(SingleWindowLock, WhatIsPlantedAtItsNameIsRenamedAsideAndOneWindowHoldsTheLock) {
    for (const Planted& planted : kPlanted) {
        SCOPED_TRACE(planted.what);
        TempSettingsFolder folder;
        const fs::path root = folder.Root();
        const fs::path victim = root / "victim";
        std::ofstream(victim) << "keep me\n";
        const fs::path name = root / kWindowLockFileName;
        auto expectSetAside = [&](const fs::path& aside) {
            EXPECT_EQ(aside.parent_path(), root);
            struct stat info {};
            ASSERT_EQ(::lstat(aside.c_str(), &info), 0) << aside;
            EXPECT_EQ(info.st_mode & S_IFMT, planted.kind);
        };
        planted.plant(name, victim);

        fs::path firstAside;
        {
            const SingleWindowLock first(root);
            ASSERT_EQ(first.Outcome(), SingleWindowLock::State::Held) << first.Problem();
            ASSERT_FALSE(first.SetAside().empty());
            firstAside = first.SetAside();
            expectSetAside(firstAside);
            EXPECT_EQ(Read(victim), "keep me\n");
            EXPECT_FALSE(fs::exists(victim.string() + ".missing"));
            struct stat lock {};
            ASSERT_EQ(::lstat(name.c_str(), &lock), 0);
            EXPECT_TRUE(S_ISREG(lock.st_mode));
            EXPECT_EQ(lock.st_nlink, 1u);
            EXPECT_EQ(Read(name), OwnId());

            const SingleWindowLock second(root);
            EXPECT_EQ(second.Outcome(), SingleWindowLock::State::OtherWindow) << second.Problem();
            EXPECT_EQ(second.OtherProcess(), ::getpid());
            EXPECT_TRUE(second.SetAside().empty());
        }

        fs::remove(name);
        planted.plant(name, victim);
        const SingleWindowLock again(root);
        ASSERT_EQ(again.Outcome(), SingleWindowLock::State::Held) << again.Problem();
        EXPECT_NE(again.SetAside(), firstAside);
        expectSetAside(again.SetAside());
        expectSetAside(firstAside);
        EXPECT_EQ(Read(victim), "keep me\n");
    }
}

// A second name given to the lock a window holds (a link made beside it, a
// backup with cp -al) leaves a second window out, and nothing is renamed:
// only a file no window holds is set aside.
TEST(SingleWindowLock, ASecondNameGivenToTheHeldLockKeepsASecondWindowOut) {
    const struct {
        const char* what;
        fs::path backup;
    } cases[] = {
        {"a link beside it", "lock-link"},
        {"a backup with cp -al", fs::path("backup") / kWindowLockFileName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempSettingsFolder folder;
        const fs::path root = folder.Root();
        const fs::path name = root / kWindowLockFileName;
        auto first = std::make_unique<SingleWindowLock>(root);
        ASSERT_EQ(first->Outcome(), SingleWindowLock::State::Held) << first->Problem();
        fs::create_directories((root / c.backup).parent_path());
        fs::create_hard_link(name, root / c.backup);
        struct stat held {};
        ASSERT_EQ(::lstat(name.c_str(), &held), 0);
        {
            const SingleWindowLock second(root);
            EXPECT_EQ(second.Outcome(), SingleWindowLock::State::OtherWindow) << second.Problem();
            EXPECT_EQ(second.OtherProcess(), ::getpid());
            EXPECT_TRUE(second.SetAside().empty()) << second.SetAside();
        }
        struct stat after {};
        ASSERT_EQ(::lstat(name.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, held.st_ino) << "the held lock was renamed aside";

        // Its window gone, the file of two names is no lock of anyone's.
        first.reset();
        const SingleWindowLock next(root);
        EXPECT_EQ(next.Outcome(), SingleWindowLock::State::Held) << next.Problem();
        EXPECT_FALSE(next.SetAside().empty());
        EXPECT_EQ(Read(root / c.backup), OwnId());
    }
}

// Windows that start together over each planted kind: one renames it aside,
// and of all of them exactly one holds the lock; what was planted is never
// written.
TEST(SingleWindowLock, WindowsStartingTogetherOverAPlantedNameLeaveOneHolder) {
    constexpr int kRounds = 15;
    constexpr int kWindows = 4;
    for (const Planted& planted : kPlanted) {
        SCOPED_TRACE(planted.what);
        for (int round = 0; round < kRounds; ++round) {
            TempSettingsFolder folder;
            const fs::path root = folder.Root();
            const fs::path victim = root / "victim";
            std::ofstream(victim) << "keep me\n";
            planted.plant(root / kWindowLockFileName, victim);
            std::vector<std::unique_ptr<SingleWindowLock>> locks(kWindows);
            std::atomic<bool> go{false};
            std::vector<std::thread> windows;
            for (int i = 0; i < kWindows; ++i) {
                windows.emplace_back([&, i] {
                    while (!go.load()) std::this_thread::yield();
                    locks[static_cast<std::size_t>(i)] = std::make_unique<SingleWindowLock>(root);
                });
            }
            go = true;
            for (std::thread& window : windows) window.join();
            int held = 0;
            for (const auto& lock : locks) {
                held += lock->Outcome() == SingleWindowLock::State::Held ? 1 : 0;
                EXPECT_NE(lock->Outcome(), SingleWindowLock::State::Unavailable) << lock->Problem();
            }
            ASSERT_EQ(held, 1) << "round " << round;
            EXPECT_EQ(Read(victim), "keep me\n");
            EXPECT_FALSE(fs::exists(victim.string() + ".missing"));
        }
    }
}

// A folder and lock file nothing can be written in: the lock file is still
// locked (read-only, so it names no process); without one, or with a name
// that cannot be renamed aside, no lock is taken, and the message names the
// file and the reason.
TEST(SingleWindowLock, InAFolderThatCannotBeWrittenAnExistingLockStillKeepsASecondWindowOut) {
    TempSettingsFolder folder;
    const fs::path root = folder.Root();
    const fs::path name = root / kWindowLockFileName;
    // The id of a running process that is no window: the holder cannot
    // write its own over it.
    const pid_t planted = ::getppid();
    std::ofstream(name) << planted << "\n";
    {
        const Immutable immutableFolder(root);
        const Immutable immutableFile(name);
        if (!immutableFolder.IsSet() || !immutableFile.IsSet()) GTEST_SKIP() << "no chattr +i here";
        const SingleWindowLock first(root);
        ASSERT_EQ(first.Outcome(), SingleWindowLock::State::Held) << first.Problem();
        const SingleWindowLock second(root);
        EXPECT_EQ(second.Outcome(), SingleWindowLock::State::OtherWindow) << second.Problem();
        EXPECT_NE(second.OtherProcess(), planted) << "the id standing in the file was named";
        EXPECT_EQ(second.OtherProcess(), ::getpid()) << "the holder as the system lists it";
    }
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* problem;
    };
    const Case cases[] = {
        {"no lock file", [] {}, "it cannot be made: Operation not permitted"},
        {"a link", [&] { fs::create_symlink(root / "elsewhere", name); },
         "it is a symbolic link, and it could not be renamed aside: Operation not permitted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(name);
        c.plant();
        const Immutable immutable(root);
        const SingleWindowLock lock(root);
        EXPECT_EQ(lock.Outcome(), SingleWindowLock::State::Unavailable);
        EXPECT_EQ(lock.Problem(), c.problem);
        const std::wstring message = NoWindowLockMessage(lock);
        EXPECT_NE(message.find(Utf8ToWide(name.string()) + L" cannot be used (" + Utf8ToWide(c.problem) + L")"),
                  std::wstring::npos)
            << WideToUtf8(message);
    }
}

// Makes ProgramFolder() answer `folder` for the object's life.
class ProgramFolderForTest {
public:
    explicit ProgramFolderForTest(const fs::path& folder) { SetProgramFolderForTest(folder); }
    ~ProgramFolderForTest() { SetProgramFolderForTest(std::nullopt); }
    ProgramFolderForTest(const ProgramFolderForTest&) = delete;
    ProgramFolderForTest& operator=(const ProgramFolderForTest&) = delete;
};

// The lock has one place per install, whatever the settings file is or
// becomes between two starts: the settings folder (made when missing), never
// the program's folder nor a link's target's.
TEST(WindowLockFolder, IsTheSettingsFolderWhateverTheSettingsFileIs) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& settingsFile, const fs::path& elsewhere)> make;
    };
    const Case cases[] = {
        {"no settings folder yet (a first start)",
         [](const fs::path& file, const fs::path&) { fs::remove_all(file.parent_path().parent_path()); }},
        {"no settings file", [](const fs::path&, const fs::path&) {}},
        {"a settings file", [](const fs::path& file, const fs::path&) { std::ofstream(file) << "[Settings]\n"; }},
        {"a link leading nowhere",
         [](const fs::path& file, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "Settings.ini", file); }},
        {"a link into a folder not there yet",
         [](const fs::path& file, const fs::path& elsewhere) {
             fs::create_symlink(elsewhere / "stick" / "Settings.ini", file);
         }},
        {"a link to a file in another folder",
         [](const fs::path& file, const fs::path& elsewhere) {
             std::ofstream(elsewhere / "Settings.ini") << "[Settings]\n";
             fs::create_symlink(elsewhere / "Settings.ini", file);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempSettingsFolder folder;
        const fs::path program = folder.Root() / "program";
        const fs::path elsewhere = folder.Root() / "elsewhere";
        fs::create_directories(program);
        fs::create_directories(elsewhere);
        std::ofstream(program / "Settings.ini") << "[Settings]\n";
        const ProgramFolderForTest programFolder(program);
        c.make(folder.File(), elsewhere);

        EXPECT_EQ(WindowLockFolder(), folder.File().parent_path());
        EXPECT_TRUE(fs::is_directory(folder.File().parent_path()));
    }
}

// Only where the settings folder cannot be had at all (no common documents
// folder, or a file standing where a folder must be) does the lock live in
// the program's folder: a property of the install, not of the settings file.
TEST(WindowLockFolder, IsTheProgramFolderOnlyWhereTheSettingsFolderCannotBeHad) {
    struct Case {
        const char* what;
        std::function<void(const TempSettingsFolder& folder)> make;
    };
    const Case cases[] = {
        {"no common documents folder",
         [](const TempSettingsFolder& folder) {
             ::setenv(kCommonDocumentsVariable, (folder.Root() / "missing").c_str(), 1);
         }},
        {"a file where the company folder would be",
         [](const TempSettingsFolder& folder) {
             const fs::path company = folder.File().parent_path().parent_path();
             fs::remove_all(company);
             std::ofstream(company) << "not a folder\n";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempSettingsFolder folder;
        const fs::path program = folder.Root() / "program";
        fs::create_directories(program);
        const ProgramFolderForTest programFolder(program);
        c.make(folder);
        EXPECT_EQ(WindowLockFolder(), program);
    }
}

// A settings folder and a program folder of the test's own.
struct TestInstall {
    TestInstall() { fs::create_directories(program); }
    TempSettingsFolder folder;
    const fs::path program = folder.Root() / "program";
    const fs::path lockFolder = folder.File().parent_path();
    const ProgramFolderForTest programFolder{program};
};

// The window's locks: the settings folder's and the program folder's. A
// running window looks again and takes a lock whose file left its name
// there again; a second set of locks (a second window) is refused by either.
TEST(WindowLocks, ALockFileTakenFromItsNameIsTakenThereAgainAndASecondWindowIsRefused) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& lockFolder)> go;
    };
    const Case cases[] = {
        {"removed", [](const fs::path& folder) { fs::remove(folder / kWindowLockFileName); }},
        {"renamed over",
         [](const fs::path& folder) {
             fs::copy_file(folder / kWindowLockFileName, folder / "copy");
             fs::rename(folder / "copy", folder / kWindowLockFileName);
         }},
        {"its folder moved", [](const fs::path& folder) { fs::rename(folder, folder.string() + "-moved"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TestInstall install;
        const fs::path& program = install.program;
        const fs::path& lockFolder = install.lockFolder;

        WindowLocks first;
        ASSERT_EQ(first.Outcome(), SingleWindowLock::State::Held) << first.Problem();
        EXPECT_TRUE(first.HeldInSettingsFolder());
        EXPECT_TRUE(first.HeldInProgramFolder());
        c.go(lockFolder);
        EXPECT_FALSE(first.HeldInSettingsFolder());
        {
            // Before the look: the program folder's lock refuses it.
            const WindowLocks second;
            EXPECT_EQ(second.Outcome(), SingleWindowLock::State::OtherWindow);
            EXPECT_EQ(second.File(), program / kWindowLockFileName);
        }
        first.Keep();
        EXPECT_TRUE(first.HeldInSettingsFolder());
        EXPECT_EQ(Read(lockFolder / kWindowLockFileName), OwnId());
        const WindowLocks second;
        EXPECT_EQ(second.Outcome(), SingleWindowLock::State::OtherWindow);
        EXPECT_EQ(second.File(), lockFolder / kWindowLockFileName);
    }
}

// The settings folder gone for good (moved, a link leading nowhere in its
// place): a second window falls back to the program folder's lock, which the
// first holds; once the folder is there again, the first takes its lock
// there too.
TEST(WindowLocks, WhileTheSettingsFolderCannotBeHadTheProgramFoldersLockRefusesASecondWindow) {
    const TestInstall install;
    const fs::path& program = install.program;
    const fs::path& lockFolder = install.lockFolder;
    const fs::path& root = install.folder.Root();

    WindowLocks first;
    ASSERT_EQ(first.Outcome(), SingleWindowLock::State::Held) << first.Problem();
    fs::rename(lockFolder, root / "moved");
    fs::create_symlink(root / "nowhere", lockFolder);
    first.Keep();
    EXPECT_FALSE(first.HeldInSettingsFolder());
    EXPECT_TRUE(first.HeldInProgramFolder());
    {
        const WindowLocks second;
        EXPECT_EQ(second.Outcome(), SingleWindowLock::State::OtherWindow);
        EXPECT_EQ(second.File(), program / kWindowLockFileName);
        EXPECT_EQ(second.OtherProcess(), ::getpid());
    }
    fs::create_directories(root / "nowhere");
    first.Keep();
    EXPECT_TRUE(first.HeldInSettingsFolder());
    EXPECT_TRUE(fs::exists(root / "nowhere" / kWindowLockFileName));
}

}  // namespace
