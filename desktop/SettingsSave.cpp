// The Settings page's save (see the header).
#include "desktop/SettingsSave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/http/ServerAddress.h"
#include "platform/inifile/IniFile.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"

namespace {

// The platform's conversion error, with the field it came from.
std::wstring ConversionError(const wchar_t* field, const std::wstring& text) {
    return std::wstring(field) + L": '" + text + L"' is not a valid integer value";
}

bool ReadNumber(const wchar_t* field, const std::wstring& text, int& value, std::wstring& error) {
    if (!ParseIniInteger(text, value)) {
        error = ConversionError(field, text);
        return false;
    }
    return true;
}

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

// What keeps a save from replacing the file, known before writing: a file
// without a write permission for this user (an editor refuses it too, even
// when root could write it).
std::optional<std::wstring> ReadOnlyReason(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return std::nullopt;
    }
    const bool ownerMayWrite = st.st_uid != ::geteuid() || (st.st_mode & S_IWUSR) != 0;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 && ownerMayWrite && ::access(file.c_str(), W_OK) == 0) {
        return std::nullopt;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return L"is read-only (mode " + Utf8ToWide(mode) + L"); make it writable first";
}

std::wstring SystemReason(int error) { return Utf8ToWide(SystemErrorText(error)); }

// Why the file cannot be written, as far as can be told before writing.
std::wstring WhyNotWritable(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        return L"the folder " + Utf8ToWide(folder.string()) + L" does not exist";
    }
    if (::access(folder.c_str(), W_OK) != 0) {
        return SystemReason(errno);
    }
    if (::access(file.c_str(), F_OK) == 0 && ::access(file.c_str(), W_OK) != 0) {
        return SystemReason(errno);
    }
    return L"see the program's log";
}

}  // namespace

std::optional<SavedNumbers> CheckPage(const SettingsPageValues& page, std::wstring& error) {
    SavedNumbers numbers;
    const bool passed =
        CheckText(L"Solvane Server", page.Address, error) && CheckAddress(L"Solvane Server", page.Address, error) &&
        CheckText(L"Username", page.AuthUsername, error) &&
        CheckText(L"Password", page.AuthPassword, error) && CheckText(L"Greeting", page.Greeting, error) &&
        (page.Baud.empty() || ReadNumber(L"Baud rate", page.Baud, numbers.Baud, error)) &&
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
    if (DanglingSettingsLink() == unreadableAtStart) {
        return NotSavedThroughDanglingLinkMessage(unreadableAtStart);
    }
    return NotSavedOverUnreadableMessage(unreadableAtStart, L"could not be read when the window started");
}

bool WriteSettingsPage(const std::filesystem::path& file, const SettingsPageValues& page,
                       const SavedNumbers& numbers, std::wstring& error) {
    if (const std::optional<std::filesystem::path> link = DanglingSettingsLink()) {
        error = NotSavedThroughDanglingLinkMessage(*link);
        return false;
    }
    if (const std::optional<std::wstring> reason = UnreadableReason(file)) {
        error = NotSavedOverUnreadableMessage(file, L"cannot be read (" + *reason + L")");
        return false;
    }
    if (const std::optional<std::wstring> reason = ReadOnlyReason(file)) {
        error = L"The settings were not saved: " + Utf8ToWide(file.string()) + L" " + *reason + L".";
        return false;
    }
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
    if (!written) {
        error = L"The settings could not be saved to " + Utf8ToWide(file.string()) + L": " + WhyNotWritable(file) +
                L".";
    }
    return written;
}
