// An X server of the test's own (Xvfb) for the window program run as a
// child: on the first free display, ended with the test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace desktoptest {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kNoXvfb = "Xvfb is not installed (scripts/install-deps installs the xvfb package): "
                                "the window on a real X server is not tested here";

// An X server of the test's own (Xvfb) on the first free display, ended with
// the test. Stopped with SIGSTOP (Freeze) it hangs its clients as a frozen
// display or a broken SSH tunnel does: connections are still taken, nothing
// answers. With a cookie, only clients that have it may connect.
class VirtualDisplay {
public:
    enum class Access { Anyone, CookieOnly };

    VirtualDisplay(const std::filesystem::path& folder, Access access) {
        std::vector<std::string> args = {kXvfb, "-displayfd", "3", "-nolisten", "tcp"};
        if (access == Access::CookieOnly) {
            args.insert(args.end(), {"-auth", WriteCookie(folder / "xvfb-cookie").string()});
        } else {
            args.push_back("-ac");
        }
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string log = (folder / "xvfb.log").string();
        int number[2];
        if (::pipe2(number, O_CLOEXEC) != 0) return;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            if (number[1] == 3) {
                ::fcntl(3, F_SETFD, 0);
            } else {
                ::dup2(number[1], 3);  // without close-on-exec
            }
            ::execv(kXvfb, argv.data());
            ::_exit(127);
        }
        ::close(number[1]);
        std::string text;
        pollfd wait{number[0], POLLIN, 0};
        char c = 0;
        while (pid_ > 0 && ::poll(&wait, 1, 20'000) > 0 && ::read(number[0], &c, 1) == 1 && c != '\n') text += c;
        ::close(number[0]);
        if (!text.empty()) name_ = ":" + text;
    }
    ~VirtualDisplay() { Kill(); }
    // Ends the server at once, as a crash or a logout ends a display.
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool Running() const { return !name_.empty(); }
    const std::string& Name() const { return name_; }
    void Freeze(bool frozen) { ::kill(pid_, frozen ? SIGSTOP : SIGCONT); }

private:
    // An X authority file holding one MIT-MAGIC-COOKIE-1 for any display.
    static std::filesystem::path WriteCookie(const std::filesystem::path& file) {
        const auto counted = [](const std::string& field) {
            return std::string{static_cast<char>(field.size() >> 8), static_cast<char>(field.size() & 0xff)} + field;
        };
        std::string cookie(16, '\0');
        std::random_device random;
        for (char& c : cookie) c = static_cast<char>(random());
        std::ofstream(file, std::ios::binary) << std::string("\xff\xff", 2) + counted("") + counted("0") +
                                                     counted("MIT-MAGIC-COOKIE-1") + counted(cookie);
        return file;
    }

    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace desktoptest
