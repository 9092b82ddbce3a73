// A small tmpfs mounted on a folder, that a test fills to its last byte and
// frees again: a real full disk. Mounting needs root (CI runs as root); a
// test skips when Mounted() is false.
#pragma once

#include <filesystem>
#include <string>

class SmallDisk {
public:
    // Mounts a tmpfs of `bytes` on `folder` (made when missing), mode 0700.
    SmallDisk(std::filesystem::path folder, std::size_t bytes = 64 * 1024);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Why() const { return why_; }  // why it is not mounted

    // Fills the disk with a file of its own ("filler"), or frees it again.
    void Fill();
    void Free();

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string why_;
};
