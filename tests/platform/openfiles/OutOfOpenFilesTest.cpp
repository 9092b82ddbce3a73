// A program out of open files says so: reading the settings and a server
// link without the address those settings would give name the lack of
// descriptors, not the file or a missing address. Each case runs in a child
// process whose limit of open files is used up, so the test program keeps
// its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/http/Http.h"
#include "platform/inifile/IniFile.h"
#include "platform/log/Log.h"
#include "tests/support/log/LogCapture.h"
#include "tests/support/settings/TempSettingsFolder.h"

namespace {

// Lowest soft limit the child gets; it opens files up to it.
constexpr rlim_t CHILD_FILE_LIMIT = 64;

// Runs `body` in a child whose every further open fails with EMFILE; returns
// the child's log lines and what `body` returned, one per line ("" and a
// test failure when the child did not end well).
std::string InChildOutOfFiles(const std::function<std::string()>& body) {
    {
        // Once here first, with files to spare: what is set up on first use
        // (the sanitizer builds check a type on first use through a pipe of
        // their own) is then in place in the child too.
        const LogCapture quiet;
        (void)body();
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << errno;
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string out;
        SetLogSink([&out](LogLevel, std::string_view text) { out.append(text).append("\n"); });
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min(limit.rlim_cur, CHILD_FILE_LIMIT);
        bool full = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
        while (full && ::open("/dev/null", O_RDONLY) >= 0) {
        }
        full = full && errno == EMFILE;
        out += full ? body() : std::string("the child could not use up its open files");
        const char* next = out.data();
        std::size_t left = out.size();
        while (left > 0) {
            const ssize_t written = ::write(pipeFds[1], next, left);
            if (written <= 0) {
                ::_exit(2);
            }
            next += written;
            left -= static_cast<std::size_t>(written);
        }
        ::_exit(full ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    return out;
}

TEST(OutOfOpenFiles, TheSettingsReadSaysTheProgramRanOutOfOpenFiles) {
    TempSettingsFolder folder;
    folder.Write({{"ServerAddress", "gym.example"}});
    const std::string path = folder.File().string();
    const std::string out = InChildOutOfFiles([&] {
        const IniFile settings(folder.File());
        return "value=" + std::to_string(settings.ReadInteger("Settings", "Baud", 1234));
    });
    EXPECT_NE(out.find("cannot read " + path + ": the program has run out of open files (Too many open files)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("value=1234"), std::string::npos) << out;
}

TEST(OutOfOpenFiles, ALinkWithoutItsAddressSaysTheProgramRanOutOfOpenFiles) {
    HttpConnection connection;  // libcurl set up while files are there
    const std::string out = InChildOutOfFiles([&] {
        const bool opened = connection.Open("", "user", "password");
        const HttpResult result = connection.Exchange("GET", "api/ping");
        return std::string(opened ? "opened" : "refused") + "\nreason=" + result.Reason + "\n";
    });
    EXPECT_NE(out.find("refused"), std::string::npos) << out;
    EXPECT_NE(out.find("reason=no server connection: the program has run out of open files (Too many open files)"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("address is missing"), std::string::npos) << out;
}

TEST(OutOfOpenFiles, WithFilesToSpareAMissingAddressIsStillCalledThat) {
    HttpConnection connection;
    EXPECT_FALSE(connection.Open("", "user", "password"));
    EXPECT_NE(connection.Exchange("GET", "api/ping").Reason.find("the server address is missing"),
              std::string::npos);
}

}  // namespace
