// Folders and files the engine needs: the common documents folder (where the
// settings live), the program's own folder, and the few file operations of
// the settings file's first start.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

// The variable that names the common documents folder.
inline constexpr const char* kCommonDocumentsVariable = "KELVO_COMMON_DOCUMENTS";

// The common documents folder: $KELVO_COMMON_DOCUMENTS when set and not
// empty, else /var/lib. Not created: nullopt when it is no existing folder
// (the folder "cannot be had").
std::optional<std::filesystem::path> CommonDocumentsFolder();

// The folder of the running program file (from /proc/self/exe); the current
// folder when that cannot be read.
std::filesystem::path ProgramFolder();
// Tests: makes ProgramFolder() answer this folder instead; nullopt undoes it.
void SetProgramFolderForTest(std::optional<std::filesystem::path> folder);

bool FileExists(const std::filesystem::path& path);    // a regular file (links followed)
bool FolderExists(const std::filesystem::path& path);  // a folder (links followed)

// Creates one folder (its parent must exist). False when it exists already or
// cannot be made.
bool CreateFolder(const std::filesystem::path& path);

// Mode for a new file that holds secrets: 0660 when its folder is
// group-writable (the folder is shared with a group), else 0600.
mode_t PrivateFileModeFor(const std::filesystem::path& folder);

// Replaces a file whole, so that a reader, a crash or a power cut finds the
// old content or the new, never a mixture: the content goes to a temporary
// file in the same folder, is synced, and is renamed over the old file; the
// folder is synced too. A symbolic link is written through: the link stays
// and its final target gets the content. The file keeps its mode (and, where
// allowed, its owner and group); a new file gets PrivateFileModeFor(its
// folder). The folder is not created. False, with the reason in `why`, when
// any step fails (the old file is then untouched).
bool ReplaceFileWhole(const std::filesystem::path& path, std::string_view content, std::string& why);

// Writes all of `size` bytes to `fd`, going on after a signal; false on an
// error (errno says which).
bool WriteFully(int fd, const char* data, std::size_t size);

// The file a write to `path` reaches: the final target of a chain of
// symbolic links (relative targets read from the link's folder), or `path`
// itself when it is no link. A dangling link gives its missing target.
std::filesystem::path WriteTarget(const std::filesystem::path& path);

// Copies a file, never overwriting: false when `to` exists, the source is
// missing or the copy fails (a partial copy is removed). The copy is written
// under a temporary name and given its name only whole, so a copy ended
// half-way leaves nothing at `to`. The copy gets PrivateFileModeFor(its folder).
bool CopyFileNoOverwrite(const std::filesystem::path& from, const std::filesystem::path& to);
