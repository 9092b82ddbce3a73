// What the built service program says as a gym's IT person first meets it:
// the start line, one line for a start-up the server refuses (naming the
// server, the request, the status and the setting to check), that line once
// however often the start-up is asked again, a line when the server answers
// again, and the journal's priority prefixes only when standard error is the
// journal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/service/ServiceTestSupport.h"
#include "tests/service/endtoend/ServiceChildTest.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/https/LocalHttpsServer.h"

namespace {

namespace fs = std::filesystem;
using namespace servicetest;

constexpr const char* kPassword = "messages-Secret-pw";
// Start-up attempts a test waits for before it looks at the lines: the
// chain is asked again every second.
constexpr std::size_t kAttempts = 3;

std::vector<std::string> LinesContaining(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(part) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

class MessagesEndToEnd : public ServiceChildTest {
protected:
    MessagesEndToEnd() : ServiceChildTest(kPassword) {}

    std::string EquipmentRequest() const {
        return "Server \"" + server_.Address() + "\": equipment record (GET " + gym::kEquipmentTarget + ") ";
    }

    // Stops the child and returns its standard error.
    std::string Stop(ChildProcess& child) {
        child.Signal(SIGTERM);
        ExitStatus status;
        EXPECT_TRUE(child.WaitForExit(status)) << "no exit after the stop signal";
        EXPECT_EQ(status.code, 0);
        const std::string err = child.Err();
        EXPECT_EQ(err.find(kPassword), std::string::npos) << err;
        return err;
    }
};

struct RefusalCase {
    const char* what;
    CannedAnswer answer;
    // The rest of the one line after "Server "<address>": equipment record (GET ...) ".
    const char* expected;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.what; }

class StartupRefused : public MessagesEndToEnd, public testing::WithParamInterface<RefusalCase> {};

// However often the start-up is asked again, the failure is one line, and it
// says when the next try is (the pause grows from 1 s while the failure stays
// the same: a refused account is not hammered).
TEST_P(StartupRefused, IsOneLineNamingServerRequestStatusAndTheSettingToCheck) {
    server_.SetAnswer("GET", gym::kEquipmentTarget, GetParam().answer);
    ChildProcess child(ServiceProgram(), {}, env_, Root() / "out");
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(server_.WaitForRequests(kAttempts, Deadline)) << child.Err();
    const std::string err = Stop(child);

    const std::vector<std::string> failures = LinesContaining(err, "equipment record");
    ASSERT_EQ(failures.size(), 1u) << err;
    EXPECT_EQ(failures[0], "warning: " + EquipmentRequest() + GetParam().expected + "; next try in 1 s") << err;
    // The start line comes first.
    EXPECT_EQ(err.rfind("info: Kelvo_Quintar_Interface_Service " KELVO_VERSION " starting; settings file \"" +
                            SettingsFileIn(Root() / "docs").string() + "\"; server \"" + server_.Address() + "\"\n",
                        0),
              0u)
        << err;
    EXPECT_EQ(LinesContaining(err, "no port opens until the server has answered").size(), 1u) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StartupRefused,
    testing::Values(
        RefusalCase{"wrong_password_refused", {401, "{\"detail\":\"Invalid username/password.\"}"},
                    "failed: HTTP 401 Unauthorized, the server refused it; check AuthUsername and AuthPassword"},
        RefusalCase{"wrong_password_plain", {401, "Unauthorized"},
                    "failed: HTTP 401 Unauthorized; check AuthUsername and AuthPassword"},
        RefusalCase{"web_page", {200, "<!DOCTYPE html>\n<html><body>Welcome</body></html>"},
                    "failed: HTTP 200 OK, the answer is a web page, not JSON; check Address (is it the gym server, "
                    "not a web site or a network's login page?)"},
        RefusalCase{"not_found", {404, "{\"detail\":\"Not found.\"}"},
                    "failed: HTTP 404 Not Found; check Address (is it the gym server?)"},
        RefusalCase{"server_error", {500, "oops"}, "failed: HTTP 500 Internal Server Error"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.what); });

TEST_F(MessagesEndToEnd, ACertificateOfAnotherAuthorityNamesCaCertificateFile) {
    WriteServerSettings(Root() / "docs", server_.Address(), kPassword, TestCertificates::Get().OtherCaFile);
    ChildProcess child(ServiceProgram(), {}, env_, Root() / "out");
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(WaitUntil([&] { return child.Err().find("equipment record") != std::string::npos; })) << child.Err();
    const std::string err = Stop(child);
    const std::vector<std::string> failures = LinesContaining(err, "equipment record");
    ASSERT_EQ(failures.size(), 1u) << err;
    EXPECT_EQ(failures[0].rfind("warning: " + EquipmentRequest() + "failed: server certificate not accepted: ", 0), 0u)
        << failures[0];
    EXPECT_NE(failures[0].find("; check CaCertificateFile (the PEM file of the authority that signed the server's "
                               "certificate; empty: the system's authorities)"),
              std::string::npos)
        << failures[0];
}

// The server refuses the start-up a few times, then answers: the failure is
// said once, its end once, and the ports are looked for.
TEST_F(MessagesEndToEnd, TheEndOfARepeatedFailureIsSaidOnce) {
    const CannedAnswer refused(401, "Unauthorized");
    server_.SetAnswers("GET", gym::kEquipmentTarget,
                       {refused, refused, refused, {200, "[{\"id\":" + std::to_string(gym::kEquipmentId) + "}]"}});
    ChildProcess child(ServiceProgram(), {}, env_, Root() / "out");
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(WaitUntil([&] { return child.Err().find("No serial port found") != std::string::npos; }))
        << child.Err();
    const std::string err = Stop(child);
    EXPECT_EQ(LinesContaining(err, "HTTP 401").size(), 1u) << err;
    const std::vector<std::string> ended = LinesContaining(err, "answered again");
    ASSERT_EQ(ended.size(), 1u) << err;
    EXPECT_EQ(ended[0].rfind("info: " + EquipmentRequest() + "answered again (after failing 3 times in ", 0), 0u)
        << ended[0];
    EXPECT_EQ(LinesContaining(err, "warning: No serial port found (no USB serial adapter of a known kind is plugged "
                                   "in); a port opens when one is plugged in")
                  .size(),
              1u)
        << err;
}

// The device and inode of an open descriptor, as systemd writes them into
// JOURNAL_STREAM.
std::string DeviceAndInode(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        return "0:0";
    }
    return std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(info.st_ino));
}

struct JournalCase {
    const char* what;
    // JOURNAL_STREAM: "" unset, "stderr" the child's standard error, else as given.
    const char* journalStream;
    const char* infoStart;
    const char* warningStart;
};

void PrintTo(const JournalCase& c, std::ostream* out) { *out << c.what; }

class JournalPrefixes : public MessagesEndToEnd, public testing::WithParamInterface<JournalCase> {};

TEST_P(JournalPrefixes, OnlyWhenStandardErrorIsTheJournal) {
    server_.SetAnswer("GET", gym::kEquipmentTarget, {401, "Unauthorized"});
    const fs::path errPath = Root() / "stderr.txt";
    const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(errFd, 0);
    const fs::path otherPath = Root() / "other.txt";
    WriteFile(otherPath, "");
    const int otherFd = open(otherPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(otherFd, 0);
    const std::string stream = GetParam().journalStream;
    if (stream == "stderr") {
        env_["JOURNAL_STREAM"] = DeviceAndInode(errFd);
    } else if (stream == "other") {
        env_["JOURNAL_STREAM"] = DeviceAndInode(otherFd);
    } else if (!stream.empty()) {
        env_["JOURNAL_STREAM"] = stream;
    }
    {
        ChildProcess child(ServiceProgram(), {}, env_, Root() / "out", errFd);
        close(errFd);
        close(otherFd);
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(errPath).find("equipment record") != std::string::npos; }))
            << ReadFile(errPath);
        child.Signal(SIGTERM);
        ExitStatus status;
        ASSERT_TRUE(child.WaitForExit(status));
    }
    const std::string err = ReadFile(errPath);
    EXPECT_EQ(err.rfind(std::string(GetParam().infoStart) + "Kelvo_Quintar_Interface_Service ", 0), 0u) << err;
    EXPECT_EQ(LinesContaining(err, std::string(GetParam().warningStart) + "Server \"").size(), 1u) << err;
    for (const std::string& line : LinesContaining(err, ": ")) {
        const bool prefixed = line.rfind("<", 0) == 0;
        EXPECT_EQ(prefixed, stream == "stderr") << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, JournalPrefixes,
    testing::Values(JournalCase{"journal", "stderr", "<6>info: ", "<4>warning: "},
                    JournalCase{"unset", "", "info: ", "warning: "},
                    JournalCase{"another_stream", "other", "info: ", "warning: "},
                    JournalCase{"malformed", "12:34:x", "info: ", "warning: "}),
    [](const testing::TestParamInfo<JournalCase>& info) { return std::string(info.param.what); });

}  // namespace
