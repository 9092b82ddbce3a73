// The log files of "Save log" (see the header).
#include "desktop/LogFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text/Text.h"

namespace {

// Empty on success, else why the file could not be written.
std::string WriteWhole(const std::string& name, const std::string& bytes) {
    // O_NOFOLLOW: a link planted under the log's name is not followed.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return std::strerror(errno);
    }
    std::size_t done = 0;
    std::string failure;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = std::strerror(errno);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && failure.empty()) {
        failure = std::strerror(errno);
    }
    return failure;
}

}  // namespace

std::vector<std::wstring> SaveLogFiles(const std::vector<LogFileContent>& files) {
    std::vector<std::wstring> failures;
    for (const LogFileContent& file : files) {
        std::string bytes;
        for (const std::wstring& line : file.Lines) {
            bytes += WideToUtf8(line);
            bytes += '\n';
        }
        const std::string failure = WriteWhole(file.FileName, bytes);
        if (!failure.empty()) {
            failures.push_back(L"Could not save " + Utf8ToWide(file.FileName) + L": " + Utf8ToWide(failure));
        }
    }
    return failures;
}
