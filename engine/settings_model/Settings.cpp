// The settings file: its location, first-start copy and LoadSettings.
#include "engine/settings_model/Settings.h"

#include <exception>
#include <mutex>
#include <optional>

#include "engine/settings_model/Globals.h"
#include "platform/inifile/IniFile.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"

namespace {

std::optional<std::filesystem::path> SettingsFolder() {
    const auto documents = CommonDocumentsFolder();
    if (!documents) return std::nullopt;
    return *documents / kSettingsCompanyFolder / kSettingsProductFolder;
}

void Load(const SettingsPage* page) {
    try {
        const std::filesystem::path path = SettingsFilePath();
        const IniFile ini(path);
        // Said once here: every later exchange fails without a server.
        if (ini.ReadString(kSettingsSection, kKeyAddress, L"").empty()) {
            LogWarning("Settings file \"" + path.string() + "\"" + (FileExists(path) ? "" : " (not found)") +
                       ": Address is empty; no server can be reached until it is set");
        }
        SettingsPageValues values;
        if (page) {
            values.Address = ini.ReadString(kSettingsSection, kKeyAddress, L"");
            values.AuthUsername = ini.ReadString(kSettingsSection, kKeyAuthUsername, L"");
            values.AuthPassword = ini.ReadString(kSettingsSection, kKeyAuthPassword, L"");
            values.Greeting = ini.ReadString(kSettingsSection, kKeyGreeting, kDefaultGreeting);
            values.Baud = ini.ReadString(kSettingsSection, kKeyBaud, L"");
            values.SecondaryAddress = ini.ReadString(kSettingsSection, kKeySecondaryAddress, L"");
            values.SecondaryUsername = ini.ReadString(kSettingsSection, kKeySecondaryUsername, L"");
            values.SecondaryPassword = ini.ReadString(kSettingsSection, kKeySecondaryPassword, L"");
        }

        std::wstring secondary_address = ini.ReadString(kSettingsSection, kKeySecondaryAddress, L"");
        std::wstring secondary_username = ini.ReadString(kSettingsSection, kKeySecondaryUsername, L"");
        std::wstring secondary_password = ini.ReadString(kSettingsSection, kKeySecondaryPassword, L"");
        SecondaryServerConfigured =
            !secondary_address.empty() && !secondary_username.empty() && !secondary_password.empty();
        {
            std::scoped_lock lock(ServerTextsMutex());
            SecondaryAddress = std::move(secondary_address);
            SecondaryUsername = std::move(secondary_username);
            SecondaryPassword = std::move(secondary_password);
        }

        GreetingText = ini.ReadString(kSettingsSection, kKeyGreeting, kDefaultGreeting);
        GreetingUtf8 = ToUtf8CString(GreetingText).get();

        UseZephraBoxPorts = ini.ReadBool(kSettingsSection, kKeyUseZephraBoxPorts, false);
        values.UseZephraBoxPorts = UseZephraBoxPorts;

        MaxDatapoints = ini.ReadInteger(kSettingsSection, kKeyMaxDatapoints, kDefaultMaxDatapoints);
        values.MaxDatapoints = IntToWStr(MaxDatapoints);

        if (page) {
            values.PingIntervall =
                IntToWStr(ini.ReadInteger(kSettingsSection, kKeyPingIntervall, kDefaultPingIntervall));
        }

        const bool send_logs = ini.ReadBool(kSettingsSection, kKeySendLogs, false);
        values.SendLogs = send_logs;
        SendLogs.store(send_logs, std::memory_order_relaxed);

        UseZephraPanelPort = ini.ReadBool(kSettingsSection, kKeyUseZephraPanelPort, false);
        values.UseZephraPanelPort = UseZephraPanelPort;

        BaudRate = ini.ReadInteger(kSettingsSection, kKeyBaud, kDefaultBaud);
        DataBits = ini.ReadInteger(kSettingsSection, kKeyDataBits, kDefaultDataBits);
        StopBits = ini.ReadInteger(kSettingsSection, kKeyStopBits, kDefaultStopBits);

        if (page && *page) (*page)(values);
    } catch (const std::exception& e) {
        // Settings read so far stay; the rest keep their values.
        LogWarning(std::string("reading the settings stopped: ") + e.what());
    }
}

}  // namespace

std::filesystem::path SettingsFilePath() {
    if (const auto folder = SettingsFolder()) {
        const auto candidate = *folder / kSettingsFileName;
        if (FileExists(candidate)) return candidate;
    }
    return ProgramFolder() / kSettingsFileName;
}

std::optional<std::filesystem::path> MadeSettingsFolder() {
    const auto folder = SettingsFolder();
    if (!folder) return std::nullopt;
    const auto company = folder->parent_path();
    if (!FolderExists(company)) CreateFolder(company);
    if (!FolderExists(*folder)) CreateFolder(*folder);
    if (!FolderExists(*folder)) return std::nullopt;
    return folder;
}

void EnsureSettingsFile() {
    const auto folder = MadeSettingsFolder();
    if (!folder) return;
    const auto target = *folder / kSettingsFileName;
    if (FileExists(target)) return;
    CopyFileNoOverwrite(ProgramFolder() / kSettingsFileName, target);
}

void LoadSettings() { Load(nullptr); }

void LoadSettings(const SettingsPage& page) { Load(&page); }
