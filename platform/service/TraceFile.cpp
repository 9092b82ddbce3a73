// Append-only trace files that never follow a link.
#include "platform/service/TraceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace svc {
namespace {

constexpr const char* DEFAULT_TRACE_FOLDER = "/var/log/kelvo-quintar";
constexpr mode_t TRACE_FILE_MODE = 0640;
constexpr std::string_view LINE_END = "\r\n";

}  // namespace

std::string TraceFolder() {
    const char* folder = std::getenv(kTraceFolderVariable);
    return folder != nullptr && *folder != '\0' ? std::string(folder) : std::string(DEFAULT_TRACE_FOLDER);
}

TraceFile::TraceFile(std::string_view fileName) {
    const std::string path = TraceFolder() + "/" + std::string(fileName);
    // O_NONBLOCK: a FIFO planted under the name must not hang the service;
    // it is refused below like any other non-regular file.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                        TRACE_FILE_MODE);
    if (fd < 0) {
        return;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return;
    }
    fd_ = fd;
}

TraceFile::~TraceFile() { Close(); }

void TraceFile::WriteLine(std::string_view text) {
    if (fd_ < 0) {
        return;
    }
    std::string line(text);
    line += LINE_END;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // a trace line is never worth more than the work it traces
        }
        done += static_cast<std::size_t>(n);
    }
}

void TraceFile::Close() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

}  // namespace svc
