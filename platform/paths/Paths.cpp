// Folders and files (see Paths.h).
#include "platform/paths/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kDefaultCommonDocuments = "/var/lib";
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kGroupSharedMode = 0660;
constexpr mode_t kFolderMode = 0755;

bool WriteFully(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::mutex& OverrideMutex() {
    static std::mutex m;
    return m;
}

std::optional<std::filesystem::path>& ProgramFolderOverride() {
    static std::optional<std::filesystem::path> folder;
    return folder;
}

}  // namespace

std::optional<std::filesystem::path> CommonDocumentsFolder() {
    const char* value = std::getenv(kCommonDocumentsVariable);
    const std::filesystem::path folder = (value && *value) ? value : kDefaultCommonDocuments;
    if (!FolderExists(folder)) return std::nullopt;
    return folder;
}

void SetProgramFolderForTest(std::optional<std::filesystem::path> folder) {
    std::scoped_lock lock(OverrideMutex());
    ProgramFolderOverride() = std::move(folder);
}

std::filesystem::path ProgramFolder() {
    {
        std::scoped_lock lock(OverrideMutex());
        if (ProgramFolderOverride()) return *ProgramFolderOverride();
    }
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) return exe.parent_path();
    const auto here = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path(".") : here;
}

bool FileExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool FolderExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

bool CreateFolder(const std::filesystem::path& path) { return ::mkdir(path.c_str(), kFolderMode) == 0; }

mode_t PrivateFileModeFor(const std::filesystem::path& folder) {
    struct stat st {};
    const auto where = folder.empty() ? std::filesystem::path(".") : folder;
    if (::stat(where.c_str(), &st) == 0 && (st.st_mode & S_IWGRP) != 0) return kGroupSharedMode;
    return kPrivateMode;
}

bool CopyFileNoOverwrite(const std::filesystem::path& from, const std::filesystem::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const mode_t mode = PrivateFileModeFor(to.parent_path());
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = ::fchmod(out, mode) == 0;  // the umask must not widen or narrow it
    char buffer[8192];
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = WriteFully(out, buffer, static_cast<std::size_t>(n));
    }
    ok = ok && ::fsync(out) == 0;
    ok = (::close(out) == 0) && ok;
    ::close(in);
    if (!ok) ::unlink(to.c_str());
    return ok;
}
