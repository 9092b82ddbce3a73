// The Settings page's save (see the header).
#include "desktop/SettingsSave.h"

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

// Why the file cannot be written, as far as can be told before writing.
std::wstring WhyNotWritable(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        return L"the folder " + Utf8ToWide(folder.string()) + L" does not exist";
    }
    if (::access(folder.c_str(), W_OK) != 0) {
        return Utf8ToWide(std::strerror(errno));
    }
    if (::access(file.c_str(), F_OK) == 0 && ::access(file.c_str(), W_OK) != 0) {
        return Utf8ToWide(std::strerror(errno));
    }
    return L"see the program's log";
}

}  // namespace

std::optional<SavedNumbers> ReadPageNumbers(const SettingsPageValues& page, std::wstring& error) {
    SavedNumbers numbers;
    if (!page.Baud.empty() && !ReadNumber(L"Baud rate", page.Baud, numbers.Baud, error)) {
        return std::nullopt;
    }
    if (!ReadNumber(L"Max Datapoints", page.MaxDatapoints, numbers.MaxDatapoints, error) ||
        !ReadNumber(L"Ping Zephra box", page.PingIntervall, numbers.PingIntervall, error)) {
        return std::nullopt;
    }
    return numbers;
}

bool WriteSettingsPage(const std::filesystem::path& file, const SettingsPageValues& page,
                       const SavedNumbers& numbers, std::wstring& error) {
    IniFile ini(file);
    const char* section = kSettingsSection;
    const bool written = ini.WriteString(section, kKeyAddress, page.Address) &&
                         ini.WriteString(section, kKeyAuthUsername, page.AuthUsername) &&
                         ini.WriteString(section, kKeyAuthPassword, page.AuthPassword) &&
                         ini.WriteString(section, kKeyGreeting, page.Greeting) &&
                         ini.WriteInteger(section, kKeyBaud, numbers.Baud) &&
                         ini.WriteString(section, kKeySecondaryAddress, page.SecondaryAddress) &&
                         ini.WriteString(section, kKeySecondaryUsername, page.SecondaryUsername) &&
                         ini.WriteString(section, kKeySecondaryPassword, page.SecondaryPassword) &&
                         ini.WriteBool(section, kKeyUseZephraBoxPorts, page.UseZephraBoxPorts) &&
                         ini.WriteInteger(section, kKeyMaxDatapoints, numbers.MaxDatapoints) &&
                         ini.WriteInteger(section, kKeyPingIntervall, numbers.PingIntervall) &&
                         ini.WriteBool(section, kKeySendLogs, page.SendLogs) &&
                         ini.WriteBool(section, kKeyUseZephraPanelPort, page.UseZephraPanelPort);
    if (!written) {
        error = L"The settings could not be saved to " + Utf8ToWide(file.string()) + L": " + WhyNotWritable(file) +
                L".";
    }
    return written;
}
