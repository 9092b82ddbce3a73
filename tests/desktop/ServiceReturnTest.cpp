// The program file the service's return runs as root: used only where no
// one but root (or the window's own user) can change it; the process start
// time that keeps a later process with the same id from passing for the window.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "desktop/ServiceReturn.h"

namespace {

namespace fs = std::filesystem;

// A user id the test gives to folders and files; the expected reasons contain "belongs to user
// 54321", so the number must match this value.
constexpr uid_t kOtherUser = 54321;

// A folder of its own under /tmp, removed with the object.
class Scratch {
public:
    // mkdtemp replaces the XXXXXX in place and makes the folder; if it fails, path_ stays empty,
    // which each test case checks before using it.
    Scratch() {
        char name[] = "/tmp/kelvo-service-return-XXXXXX";
        if (::mkdtemp(name) != nullptr) path_ = name;
    }
    // The error_code overload of remove_all reports failures into that code instead of throwing,
    // so a failed clean-up never throws from the destructor.
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// One setup of a program file and its folder; reasonHolds must be a substring of the returned
// reason.
struct TrustCase {
    const char* what;
    mode_t folderMode;
    uid_t folderOwner;
    mode_t fileMode;
    uid_t fileOwner;
    uid_t windowUser;
    const char* reasonHolds;  // nullptr: trusted
};

TEST(ServiceReturn, TheProgramFileIsRunOnlyWhereNoOtherUserCanChangeIt) {
    // Only root can chown a file to another user, so without root the cases cannot be set up.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    const TrustCase cases[] = {
        {"root's file in root's folder", 0755, 0, 0755, 0, 0, nullptr},
        {"a folder its group may write", 0775, 0, 0755, 0, 0, "may be written by its group or others"},
        {"a folder anyone may write", 0777, 0, 0755, 0, 0, "may be written by its group or others"},
        {"a sticky folder anyone may write, root's", 01777, 0, 0755, 0, 0, nullptr},
        {"a sticky folder of another user", 01777, kOtherUser, 0755, 0, 0, "belongs to user 54321"},
        {"a file anyone may write", 0755, 0, 0757, 0, 0, "may be written by its group or others"},
        {"a file of another user", 0755, 0, 0755, kOtherUser, 0, "belongs to user 54321"},
        {"the window's own user's file, run as that user", 0755, kOtherUser, 0755, kOtherUser, kOtherUser, nullptr},
    };
    for (const TrustCase& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch temp;
        ASSERT_FALSE(temp.Path().empty());
        // The temp folder's own parents are root's, 0755 or sticky.
        ASSERT_EQ(::chmod(temp.Path().c_str(), 0755), 0);
        const fs::path folder = temp.Path() / "bin";
        fs::create_directories(folder);
        const fs::path file = folder / "Kelvo_Quintar_Interface";
        std::ofstream(file) << "#!/bin/sh\n";
        ASSERT_EQ(::chown(file.c_str(), c.fileOwner, 0), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        const std::optional<std::string> reason = UntrustedFileReason(file.string(), c.windowUser);
        if (c.reasonHolds == nullptr) {
            // gtest streams the message only when the check fails, and then reason holds a value,
            // so *reason is valid.
            EXPECT_FALSE(reason) << *reason;
        } else {
            ASSERT_TRUE(reason);
            EXPECT_NE(reason->find(c.reasonHolds), std::string::npos) << *reason;
        }
        // The folder is set back to 0755 before Scratch's destructor removes the tree.
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
    // A relative path is expected to give a reason even for root.
    EXPECT_TRUE(UntrustedFileReason("relative/Kelvo_Quintar_Interface", 0));
}

TEST(ServiceReturn, AProcessStartTimeIsReadOnlyWhileItRuns) {
    const std::optional<unsigned long long> own = ProcessStartTime(::getpid());
    ASSERT_TRUE(own);
    EXPECT_EQ(ProcessStartTime(::getpid()), own) << "the same process, the same time";
    // The child exits at once and waitpid reaps it, so its process id names no running process
    // when the start time is asked for.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(ProcessStartTime(child)) << "a process that has gone";
}

}  // namespace
