// The Settings page's save (see the header).
#include "desktop/SettingsSave.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/inifile/IniFile.h"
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
    return true;
}

std::wstring SystemReason(int error) { return Utf8ToWide(std::strerror(error)); }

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
        CheckText(L"Solvane Server", page.Address, error) && CheckText(L"Username", page.AuthUsername, error) &&
        CheckText(L"Password", page.AuthPassword, error) && CheckText(L"Greeting", page.Greeting, error) &&
        (page.Baud.empty() || ReadNumber(L"Baud rate", page.Baud, numbers.Baud, error)) &&
        CheckText(L"Solvane Second Server", page.SecondaryAddress, error) &&
        CheckText(L"Second server's Username", page.SecondaryUsername, error) &&
        CheckText(L"Second server's Password", page.SecondaryPassword, error) &&
        ReadNumber(L"Max Datapoints", page.MaxDatapoints, numbers.MaxDatapoints, error) &&
        ReadNumber(L"Ping Zephra box", page.PingIntervall, numbers.PingIntervall, error);
    if (!passed) {
        return std::nullopt;
    }
    return numbers;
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

std::wstring NotSavedOverUnreadableMessage(const std::filesystem::path& file, const std::wstring& why) {
    return L"The settings were not saved: " + Utf8ToWide(file.string()) + L" " + why +
           L", and saving would replace values the page never showed.";
}

bool WriteSettingsPage(const std::filesystem::path& file, const SettingsPageValues& page,
                       const SavedNumbers& numbers, std::wstring& error) {
    if (const std::optional<std::wstring> reason = UnreadableReason(file)) {
        error = NotSavedOverUnreadableMessage(file, L"cannot be read (" + *reason + L")");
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
