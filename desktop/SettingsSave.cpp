// The Settings page's save (see the header).
#include "desktop/SettingsSave.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/ServerAddress.h"
#include "platform/inifile/IniFile.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"

namespace {

// The probe after a failed write writes this much more than the file held.
constexpr std::size_t kWriteProbeMargin = 4096;

// Gives the effective user's account name from the password database; when that uid has no entry
// it falls back to text such as "uid 1001", so the EACCES and EPERM message always names someone.
std::string UserName() {
    const uid_t uid = ::geteuid();
    if (const struct passwd* entry = ::getpwuid(uid)) return entry->pw_name;
    return "uid " + std::to_string(uid);
}

// The platform's conversion error, with the field it came from.
std::wstring ConversionError(const wchar_t* field, const std::wstring& text) {
    return std::wstring(field) + L": '" + text + L"' is not a valid integer value";
}

// Sets `error` only on failure and returns false, so the && chain in CheckPage stops at the first
// field that does not parse.
bool ReadNumber(const wchar_t* field, const std::wstring& text, int& value, std::wstring& error) {
    if (!ParseIniInteger(text, value)) {
        error = ConversionError(field, text);
        return false;
    }
    return true;
}

// The checks run in a fixed order and the first failure wins: a control character is reported
// before edge blanks, and edge blanks before U+FFFD. For example, " abc" trims to 3 characters
// against 4, so it is refused rather than saved and silently shortened when read back.
bool CheckText(const wchar_t* field, const std::wstring& text, std::wstring& error) {
    if (HoldsControlCharacter(text)) {
        error = std::wstring(field) + L": the text holds a line break or another control character. Nothing was saved.";
        return false;
    }
    // Both programs read values without the blanks at their ends.
    if (TrimBlanks(std::wstring_view(text)).size() != text.size()) {
        error = std::wstring(field) +
                L": the text begins or ends with a blank, which is dropped when the settings are read. Nothing was saved.";
        return false;
    }
    if (HoldsReplacementCharacter(text)) {
        error = std::wstring(field) +
                L": the text holds \uFFFD, the mark of a character that could not be read; type the text again. "
                L"Nothing was saved.";
        return false;
    }
    return true;
}

// An empty address passes, since the field may be left unset; any other text must be accepted by
// IsServerAddress in its UTF-8 form.
bool CheckAddress(const wchar_t* field, const std::wstring& address, std::wstring& error) {
    if (address.empty() || IsServerAddress(WideToUtf8(address))) {
        return true;
    }
    error = std::wstring(field) + L": '" + address +
            L"' is not a server address: a host name, an IPv4 address (four numbers from 0 to 255) or an IPv6 "
            L"address in brackets, optionally followed by :port (1 to 65535), without https:// or a path. Nothing "
            L"was saved.";
    return false;
}

std::wstring SystemReason(int error) { return Utf8ToWide(SystemErrorText(error)); }

// Gives the folder that holds the file the write actually lands on (as WriteTarget gives it). A
// bare file name with no folder part yields ".", so open and faccessat act on the current
// directory rather than on an empty path.
std::filesystem::path FolderOf(const std::filesystem::path& file) {
    const std::filesystem::path target = WriteTarget(file);
    return target.parent_path().empty() ? "." : target.parent_path();
}

// What keeps a save from replacing the file, known before writing: a folder
// on a read-only file system or one this user may not make files in (the
// file is replaced through a new file beside it), or a file without a write
// permission for this user (an editor refuses it too, even when root could
// write it).
std::optional<std::wstring> NotWritableReason(const std::filesystem::path& file) {
    // A folder that does not exist (ENOENT) is not refused here. It falls through to stat, which
    // then fails on the file, so nothing is reported and the write itself meets the missing
    // folder.
    const std::filesystem::path folder = FolderOf(file);
    // As this process may act (its effective rights), as the write will.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
        return SaveFailureReason(errno, file);
    }
    struct stat st {};
    // No file at that name yet: the folder check above is all that can block making a new one.
    if (::stat(file.c_str(), &st) != 0) {
        return std::nullopt;
    }
    // faccessat with AT_EACCESS can report a file as writable for root whatever its mode, so the
    // mode is also checked. At least one write bit must be set, and an owner who is this user must
    // have the owner bit. For example, mode 0444 is refused even for root, and 0464 is refused for
    // its own owner.
    const bool ownerMayWrite = st.st_uid != ::geteuid() || (st.st_mode & S_IWUSR) != 0;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 && ownerMayWrite &&
        ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0) {
        return std::nullopt;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Utf8ToWide(file.string()) + L" is read-only (mode " + Utf8ToWide(mode) + L"); make it writable first";
}

// After a failed write: the system's reason, found again by writing as much
// to a new nameless file in the same folder; 0 when that works.
int WriteProbeError(const std::filesystem::path& file, std::size_t bytes) {
    const std::filesystem::path folder = FolderOf(file);
    // O_TMPFILE makes a file with no name, so the probe leaves nothing behind. Where the file
    // system refuses that, mkstemp makes a named file that is unlinked at once.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string name = (folder / ".write-probe-XXXXXX").string();
        fd = ::mkstemp(name.data());
        if (fd >= 0) ::unlink(name.c_str());
    }
    // errno here comes from whichever open or mkstemp failed last.
    if (fd < 0) return errno;
    const std::string block(4096, '\n');
    int error = 0;
    // Writes whole 4096-byte blocks until at least `bytes` are written. For example, 5000 bytes
    // take two blocks, 8192 bytes in all.
    for (std::size_t written = 0; written < bytes && error == 0; written += block.size()) {
        if (!WriteFully(fd, block.data(), block.size())) error = errno;
    }
    // fsync makes a full disk or a used-up quota show up, where a plain write may only have been
    // buffered; a failure at close counts as well.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

// Why the write failed, as far as can be told afterwards.
std::wstring WhyNotWritten(const std::filesystem::path& file) {
    std::error_code ec;
    // When the target's size cannot be read (no file yet), the size counts as 0 and only the
    // 4096-byte margin is probed. A 10000-byte file probes 14096 bytes, which comes to four
    // blocks.
    const std::uintmax_t size = std::filesystem::file_size(WriteTarget(file), ec);
    const int error = WriteProbeError(file, (ec ? 0 : size) + kWriteProbeMargin);
    if (error != 0) {
        return SaveFailureReason(error, file);
    }
    // The probe succeeded, so no cause can be named afterwards.
    return L"writing " + Utf8ToWide(file.string()) + L" failed, though the folder takes a new file now; try again";
}

// The keys that hold a password: the page's two and the machine accounts'.
constexpr const char* kPasswordKeys[] = {kKeyAuthPassword,      kKeySecondaryPassword, kKeyAuthBikePass,
                                         kKeyAuthTreadmillPass, kKeyAuthUpperPass,     kKeyAuthCrossPass,
                                         kKeyAuthRecumbentPass};

// True when any of the seven password keys in the settings section holds a non-empty value.
bool HoldsAPassword(const std::filesystem::path& file) {
    const IniFile ini(file);
    for (const char* key : kPasswordKeys) {
        if (!ini.ReadString(kSettingsSection, key, L"").empty()) return true;
    }
    return false;
}

// Gives all twelve permission bits, special bits included, as four octal digits, such as "0644" or
// "4755".
std::wstring ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return Utf8ToWide(text);
}

// A file holding a password (or about to: `passwordComing`) is readable by
// its owner and group alone: the other users' bits go. Empty when nothing
// was changed; else the line for the box.
std::wstring KeepPasswordsFromOthers(const std::filesystem::path& file, bool passwordComing) {
    // Nothing is done when the target cannot be stat'ed (no file yet), when others already have no
    // bits, or when no password is coming and none is stored. passwordComing is tested first, so
    // the file is read only when it is needed.
    const std::filesystem::path target = WriteTarget(file);
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || (st.st_mode & S_IRWXO) == 0 ||
        !(passwordComing || HoldsAPassword(target))) {
        return {};
    }
    // Only the other users' bits are cleared, so owner, group and special bits stay. For example,
    // 0644 becomes 0640, and 0666 becomes 0660.
    const mode_t kept = st.st_mode & 07777 & ~static_cast<mode_t>(S_IRWXO);
    if (::chmod(target.c_str(), kept) != 0) {
        const int error = errno;
        // A failed chmod does not stop the save: it is logged and returned as the note for the
        // box.
        LogWarning("cannot take the other users' access from " + target.string() + ": " + SystemErrorText(error));
        return Utf8ToWide(target.string()) + L" holds passwords and stays readable by every user (mode " +
               ModeText(st.st_mode) + L"): its mode cannot be changed (" + SystemReason(error) +
               L"). Make it readable by its owner alone.";
    }
    return Utf8ToWide(target.string()) + L" holds passwords: it is no longer readable by every user (mode " +
           ModeText(st.st_mode) + L" is now " + ModeText(kept) + L").";
}

}  // namespace

// The fields are checked in page order, and && stops at the first failure, so `error` names
// exactly one field. Each address is checked for characters before its form. The numbers are
// returned only when every field passes.
std::optional<SavedNumbers> CheckPage(const SettingsPageValues& page, std::wstring& error) {
    SavedNumbers numbers;
    const bool passed =
        CheckText(L"Solvane Server", page.Address, error) && CheckAddress(L"Solvane Server", page.Address, error) &&
        CheckText(L"Username", page.AuthUsername, error) &&
        CheckText(L"Password", page.AuthPassword, error) && CheckText(L"Greeting", page.Greeting, error) &&
        ReadNumber(L"Baud rate", page.Baud, numbers.Baud, error) &&
        CheckText(L"Solvane Second Server", page.SecondaryAddress, error) &&
        CheckAddress(L"Solvane Second Server", page.SecondaryAddress, error) &&
        CheckText(L"Second server's Username", page.SecondaryUsername, error) &&
        CheckText(L"Second server's Password", page.SecondaryPassword, error) &&
        ReadNumber(L"Max Datapoints", page.MaxDatapoints, numbers.MaxDatapoints, error) &&
        ReadNumber(L"Ping Zephra box", page.PingIntervall, numbers.PingIntervall, error);
    if (!passed) {
        return std::nullopt;
    }
    return numbers;
}

std::optional<std::filesystem::path> DanglingSettingsLink() {
    // The common documents folder's file is looked at before the one in use. symlink_status does
    // not follow the link and exists does, so a link whose target is missing is found. A path that
    // cannot be looked at counts as no link.
    std::vector<std::filesystem::path> candidates;
    if (const auto documents = CommonDocumentsFolder()) {
        candidates.push_back(*documents / kSettingsCompanyFolder / kSettingsProductFolder / kSettingsFileName);
    }
    candidates.push_back(SettingsFilePath());
    for (const std::filesystem::path& candidate : candidates) {
        std::error_code ec;
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(candidate, ec)) &&
            !std::filesystem::exists(candidate, ec)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::wstring DanglingLinkReason(const std::filesystem::path& link) {
    return L"is a link to " + Utf8ToWide(WriteTarget(link).string()) + L", which does not exist";
}

std::optional<std::wstring> UnreadableReason(const std::filesystem::path& file) {
    // O_NONBLOCK keeps the open from hanging on a FIFO standing at the name. The descriptor is
    // closed at once, since only whether it opens matters. A missing file counts as no reason,
    // because Save may then make it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return std::nullopt;
    }
    const int error = errno;
    if (error == ENOENT) {
        return std::nullopt;
    }
    return SystemReason(error);
}

std::wstring UnreadableAtStartMessage(const std::filesystem::path& file, const std::wstring& reason) {
    return L"The settings file " + Utf8ToWide(file.string()) + L" cannot be read (" + reason +
           L"). The page does not show its values, and Save will not write over it.";
}

std::wstring DanglingLinkAtStartMessage(const std::filesystem::path& link) {
    return L"The settings file " + Utf8ToWide(link.string()) + L" " + DanglingLinkReason(link) +
           L". The page shows no settings, and Save will not write until the link is mended or removed.";
}

std::wstring NotSavedOverUnreadableMessage(const std::filesystem::path& file, const std::wstring& why) {
    return L"The settings were not saved: " + Utf8ToWide(file.string()) + L" " + why +
           L", and saving would replace values the page never showed.";
}

namespace {

std::wstring NotSavedThroughDanglingLinkMessage(const std::filesystem::path& link) {
    return L"The settings were not saved: " + Utf8ToWide(link.string()) + L" " + DanglingLinkReason(link) +
           L". Mend or remove the link, then start the window again.";
}

}  // namespace

std::wstring NotSavedSinceStartMessage(const std::filesystem::path& unreadableAtStart) {
    // The link is named with its target only when the same path still dangles now. An empty
    // optional never equals a path, so every other case gets the "could not be read when the
    // window started" text.
    if (DanglingSettingsLink() == unreadableAtStart) {
        return NotSavedThroughDanglingLinkMessage(unreadableAtStart);
    }
    return NotSavedOverUnreadableMessage(unreadableAtStart, L"could not be read when the window started");
}

std::wstring SaveFailureReason(int error, const std::filesystem::path& file) {
    // The errno values the user can act on get their own wording, and every other value falls to
    // the system's text. EACCES and EPERM share one message that names the user.
    const std::wstring folder = Utf8ToWide(FolderOf(file).string());
    switch (error) {
    case EROFS:
        return L"the settings folder " + folder + L" is on a read-only file system";
    case ENOSPC:
        return L"the disk that holds " + folder + L" is full";
    case EDQUOT:
        return L"this user's disk quota on the disk that holds " + folder + L" is used up";
    case EACCES:
    case EPERM:
        return L"this user (" + Utf8ToWide(UserName()) + L") may not make or replace files in the folder " + folder +
               L" (" + SystemReason(error) + L")";
    case ENOENT:
        return L"the folder " + folder + L" does not exist";
    default:
        return L"the folder " + folder + L" cannot be written: " + SystemReason(error);
    }
}

bool WriteSettingsPage(const std::filesystem::path& file, const SettingsPageValues& page,
                       const SavedNumbers& numbers, std::wstring& error, std::wstring& note) {
    // The refusals run in this order (dangling link, unreadable file, file or folder not
    // writable), and each returns before anything on disk is changed, mode included.
    if (const std::optional<std::filesystem::path> link = DanglingSettingsLink()) {
        error = NotSavedThroughDanglingLinkMessage(*link);
        return false;
    }
    if (const std::optional<std::wstring> reason = UnreadableReason(file)) {
        error = NotSavedOverUnreadableMessage(file, L"cannot be read (" + *reason + L")");
        return false;
    }
    if (const std::optional<std::wstring> reason = NotWritableReason(file)) {
        error = L"The settings were not saved: " + *reason + L".";
        return false;
    }
    // A file that is to hold a password loses the other users' access
    // before it gets it.
    const bool passwordOnPage = !page.AuthPassword.empty() || !page.SecondaryPassword.empty();
    // The other users' access is taken before the write, so a password never lands in a file every
    // user can read, not even for the moment between write and chmod.
    note = KeepPasswordsFromOthers(file, passwordOnPage);
    // Every key is written in one WriteValues call. Keys the page does not set are left as the
    // file holds them.
    IniFile ini(file);
    const bool written = ini.WriteValues(kSettingsSection, IniValues()
                                                              .String(kKeyAddress, page.Address)
                                                              .String(kKeyAuthUsername, page.AuthUsername)
                                                              .String(kKeyAuthPassword, page.AuthPassword)
                                                              .String(kKeyGreeting, page.Greeting)
                                                              .Integer(kKeyBaud, numbers.Baud)
                                                              .String(kKeySecondaryAddress, page.SecondaryAddress)
                                                              .String(kKeySecondaryUsername, page.SecondaryUsername)
                                                              .String(kKeySecondaryPassword, page.SecondaryPassword)
                                                              .Bool(kKeyUseZephraBoxPorts, page.UseZephraBoxPorts)
                                                              .Integer(kKeyMaxDatapoints, numbers.MaxDatapoints)
                                                              .Integer(kKeyPingIntervall, numbers.PingIntervall)
                                                              .Bool(kKeySendLogs, page.SendLogs)
                                                              .Bool(kKeyUseZephraPanelPort, page.UseZephraPanelPort));
    // On failure the note is added to the error, so the user still learns of a mode change that
    // did happen.
    if (!written) {
        error = L"The settings could not be saved to " + Utf8ToWide(file.string()) + L": " + WhyNotWritten(file) +
                L".";
        if (!note.empty()) error += L"\n" + note;
        return false;
    }
    // Taken now where it could not be before (the replaced file is this
    // user's), or where only the file's own keys hold a password.
    if (std::wstring after = KeepPasswordsFromOthers(file, false); !after.empty()) {
        note = std::move(after);
    }
    return true;
}
