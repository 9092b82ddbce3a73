// Folders and files the engine needs: the common documents folder (where the
// settings live), the program's own folder, and the few file operations of
// the settings file's first start.
#pragma once

#include <filesystem>
#include <optional>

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

// Copies a file, never overwriting: false when `to` exists, the source is
// missing or the copy fails (a partial copy is removed). The copy gets
// PrivateFileModeFor(its folder).
bool CopyFileNoOverwrite(const std::filesystem::path& from, const std::filesystem::path& to);
