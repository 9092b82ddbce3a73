// A small tmpfs for full-disk tests (see the header).
#include "tests/support/disk/SmallDisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char* kFiller = "filler";

}  // namespace

SmallDisk::SmallDisk(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder)) {
    // The mount point must exist before mount; when the folder already exists, create_directories
    // leaves it as it is.
    std::filesystem::create_directories(folder_);
    // With the default of 64 KiB the options read "size=65536,mode=0700".
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
        mounted_ = true;
    } else {
        // errno is read right after the failed mount, before any other call can change it.
        why_ = std::string("no tmpfs can be mounted here (") + std::strerror(errno) + ")";
    }
}

SmallDisk::~SmallDisk() {
    // MNT_DETACH unmounts lazily, so the folder is let go even while a file in it is still open.
    if (mounted_) {
        ::umount2(folder_.c_str(), MNT_DETACH);
    }
}

void SmallDisk::Fill() {
    const int fd = ::open((folder_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    // Blocks first, then single bytes up to the very last one.
    const std::string block(4096, 'x');
    // Whole blocks go in until a write fails or writes nothing; then single bytes fill the rest,
    // which is smaller than a block.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
}

void SmallDisk::Free() {
    std::error_code error;
    // The error_code overload keeps Free from throwing when the filler is already gone or was
    // never made.
    std::filesystem::remove(folder_ / kFiller, error);
}
