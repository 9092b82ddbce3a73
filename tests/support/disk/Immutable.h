// A file or folder made immutable (chattr +i) for a test and mutable again
// when the object goes: nothing can be made, renamed or removed in such a
// folder, nor written in such a file, even by root. Setting the flag needs
// CAP_LINUX_IMMUTABLE and a file system that has it; a test skips when
// IsSet() is false.
#pragma once

#include <filesystem>

class Immutable {
public:
    explicit Immutable(const std::filesystem::path& path);
    ~Immutable();
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;

    bool IsSet() const { return set_; }

private:
    int fd_;
    bool set_ = false;
};
