// What kind of file stands at a name, in words for a log line or a message:
// one place for the programs' checks of a name that must be a regular file
// (a lock, a record) and their lines about what stands there instead.
#pragma once

#include <sys/stat.h>

// "a symbolic link", "a folder", "a FIFO", "a socket", "a device" or "a
// regular file", from an lstat (or fstatat with AT_SYMLINK_NOFOLLOW).
const char* FileKind(const struct stat& info);
