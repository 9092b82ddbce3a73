// Folders and files (see Paths.h).
#include "platform/paths/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kDefaultCommonDocuments = "/var/lib";
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kGroupSharedMode = 0660;
constexpr mode_t kFolderMode = 0755;
// Hops of a link chain followed before it counts as a loop (the kernel's own
// limit for a path walk).
constexpr int kMaxLinkHops = 40;

std::mutex& OverrideMutex() {
    static std::mutex m;
    return m;
}

std::optional<std::filesystem::path>& ProgramFolderOverride() {
    static std::optional<std::filesystem::path> folder;
    return folder;
}

}  // namespace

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
    if (std::filesystem::exists(std::filesystem::symlink_status(to))) return false;
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const std::filesystem::path folder = to.has_parent_path() ? to.parent_path() : ".";
    const mode_t mode = PrivateFileModeFor(folder);
    // Written under a name of its own first and given its name only whole:
    // a copy ended half-way (killed, a reboot) leaves no part of the file
    // at the name, which the next start would take for the whole file.
    std::string temp = (folder / ("." + to.filename().string() + ".XXXXXX")).string();
    const int out = ::mkstemp(temp.data());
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
    // A second name never replaces what stands at the name meanwhile.
    if (ok && ::link(temp.c_str(), to.c_str()) != 0) {
        // A file system without hard links (FAT) still renames without replacing.
        ok = (errno == EPERM || errno == EOPNOTSUPP) &&
             ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
    }
    ::unlink(temp.c_str());
    if (ok) {
        // The name itself must outlive a power cut.
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
    }
    return ok;
}

std::filesystem::path WriteTarget(const std::filesystem::path& path) {
    std::filesystem::path target = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(target, ec)) return target;
        const std::filesystem::path next = std::filesystem::read_symlink(target, ec);
        if (ec) return target;
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return target;  // still a link: a loop, refused by the writer
}

bool ReplaceFileWhole(const std::filesystem::path& path, std::string_view content, std::string& why) {
    const std::filesystem::path target = WriteTarget(path);
    std::error_code ec;
    if (std::filesystem::is_symlink(target, ec)) {
        why = "too many levels of symbolic links";
        return false;  // renaming over it would replace a link, not its target
    }
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    auto failed = [&why](const char* what, int error) {
        why = std::string(what) + ": " + std::strerror(error);
        return false;
    };
    struct stat old_stat {};
    const bool had_file = ::stat(target.c_str(), &old_stat) == 0;
    std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return failed("cannot make a temporary file", errno);
    auto undo = [&](const char* what) {
        const int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return failed(what, error);
    };
    const mode_t mode = had_file ? (old_stat.st_mode & 07777) : PrivateFileModeFor(folder);
    if (::fchmod(fd, mode) != 0) return undo("cannot set the mode");
    if (had_file && (old_stat.st_uid != ::geteuid() || old_stat.st_gid != ::getegid())) {
        // Keep the owner and group where we may; a group-shared file stays
        // shared. Not allowed: the file then belongs to us, with the old mode.
        if (::fchown(fd, old_stat.st_uid, old_stat.st_gid) != 0) {
            (void)::fchown(fd, static_cast<uid_t>(-1), old_stat.st_gid);
        }
    }
    if (!WriteFully(fd, content.data(), content.size())) return undo("cannot write");
    if (::fsync(fd) != 0) return undo("cannot sync");
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return failed("cannot write", error);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return failed("cannot replace the file", error);
    }
    // The rename itself must outlive a power cut.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return true;
}
