// Saving the Settings page to Settings.ini: every field is checked first (the
// numbers read, the texts as they will be read back, the addresses' form),
// and only a page whose every field passes is written, all thirteen keys in
// one whole-file replace, so a bad field, a crash or a power cut never leaves
// a half-saved file. The keys go out in their fixed order; keys the page does
// not show (line settings, machine accounts, CA file), other sections and
// comments keep what the file holds. A file that exists but cannot be read is
// never written over: the page could not show what it holds; nor is a
// read-only one, or a new one made where a settings link leads nowhere. A
// refusal names its cause (a read-only file system, a full disk, a folder
// this user may not write). A saved file that holds a password is never left
// readable by every user.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/settings_model/Settings.h"

struct SavedNumbers {
    int Baud = kDefaultBaud;
    int MaxDatapoints = 0;
    int PingIntervall = 0;
};

// The page's numbers when every field passes; else the message naming the
// first bad field in page order (no number field may be empty: an empty Baud
// rate would change the machines' line speed on a Save; no text may hold a control character or U+FFFD, nor begin or
// end with a blank, which reading drops; an address that is not empty is one
// the HTTPS link takes, see platform/http/ServerAddress.h).
std::optional<SavedNumbers> CheckPage(const SettingsPageValues& page, std::wstring& error);

// A settings file that is a link leading nowhere: the common documents
// folder's (the program folder's file would be used instead) or the one in
// use. Save never writes then: it would make a new file the user did not mean.
std::optional<std::filesystem::path> DanglingSettingsLink();
// The message shown at start for it.
std::wstring DanglingLinkAtStartMessage(const std::filesystem::path& link);

// Why an existing file cannot be read (the system's reason); none when it can
// be read or does not exist.
std::optional<std::wstring> UnreadableReason(const std::filesystem::path& file);

// The message shown at start for a settings file that cannot be read.
std::wstring UnreadableAtStartMessage(const std::filesystem::path& file, const std::wstring& reason);
// Why Save refused to write over a settings file it could not read; `why`
// says when or how (e.g. "cannot be read (Permission denied)").
std::wstring NotSavedOverUnreadableMessage(const std::filesystem::path& file, const std::wstring& why);
// Save's refusal when the settings file could not be shown at start: a link
// that still leads nowhere is named with its target.
std::wstring NotSavedSinceStartMessage(const std::filesystem::path& unreadableAtStart);

// Why the settings file cannot be written, for the box, from the system's
// error: a read-only file system, a full disk, a folder this user may not
// write (each naming the folder the file is replaced in).
std::wstring SaveFailureReason(int error, const std::filesystem::path& file);

// Writes the page to `file` in one replace; false with a message for the
// user, and nothing written, when the file cannot be read or written, is
// read-only by its mode, or a settings link leads nowhere. A file that holds
// a password loses the other users' access (owner and group keep theirs);
// `note` then says so for the box (else it is empty).
bool WriteSettingsPage(const std::filesystem::path& file, const SettingsPageValues& page,
                       const SavedNumbers& numbers, std::wstring& error, std::wstring& note);
