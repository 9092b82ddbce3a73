// The settings file Settings.ini: where it is found (SettingsFilePath), how
// its folder is prepared at first start (EnsureSettingsFile), its keys with
// their defaults, and LoadSettings, which loads the keys the engine keeps in
// process-wide variables (Globals.h).
//
// The folder: $KELVO_COMMON_DOCUMENTS (default /var/lib) followed by
// "KELVO/KELVO QUINTAR Interface Software Settings/"; else the program
// folder's Settings.ini. Only the desktop window writes the file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// ---------------------------------------------------------------- keys ---

inline constexpr const char* kSettingsSection = "Settings";
inline constexpr const char* kSettingsFileName = "Settings.ini";
inline constexpr const char* kSettingsCompanyFolder = "KELVO";
inline constexpr const char* kSettingsProductFolder = "KELVO QUINTAR Interface Software Settings";

inline constexpr const char* kKeyAddress = "Address";
inline constexpr const char* kKeyAuthUsername = "AuthUsername";
inline constexpr const char* kKeyAuthPassword = "AuthPassword";
inline constexpr const char* kKeyGreeting = "Greeting";
inline constexpr const char* kKeyBaud = "baud";
inline constexpr const char* kKeyDataBits = "databits";
inline constexpr const char* kKeyStopBits = "stopbits";
inline constexpr const char* kKeySecondaryAddress = "SecondaryAddress";
inline constexpr const char* kKeySecondaryUsername = "SecondaryUsername";
inline constexpr const char* kKeySecondaryPassword = "SecondaryPassword";
inline constexpr const char* kKeyUseZephraBoxPorts = "UseZephraBoxPorts";
inline constexpr const char* kKeyMaxDatapoints = "MaxDatapoints";
inline constexpr const char* kKeyPingIntervall = "PingIntervall";
inline constexpr const char* kKeySendLogs = "SendLogs";
inline constexpr const char* kKeyUseZephraPanelPort = "UseZephraPanelPort";
// PEM file of the CA the server link trusts besides the system store; empty
// means the system store alone.
inline constexpr const char* kKeyCaCertificateFile = "CaCertificateFile";
inline constexpr const char* kKeyAuthBikeUser = "AuthBikeUser";
inline constexpr const char* kKeyAuthBikePass = "AuthBikePass";
inline constexpr const char* kKeyAuthTreadmillUser = "AuthTreadmillUser";
inline constexpr const char* kKeyAuthTreadmillPass = "AuthTreadmillPass";
inline constexpr const char* kKeyAuthUpperUser = "AuthUpperUser";
inline constexpr const char* kKeyAuthUpperPass = "AuthUpperPass";
inline constexpr const char* kKeyAuthCrossUser = "AuthCrossUser";
inline constexpr const char* kKeyAuthCrossPass = "AuthCrossPass";
inline constexpr const char* kKeyAuthRecumbentUser = "AuthRecumbentUser";
inline constexpr const char* kKeyAuthRecumbentPass = "AuthRecumbentPass";

// Every key the programs read from [Settings].
inline constexpr const char* kKnownSettingsKeys[] = {
    kKeyAddress,           kKeyAuthUsername,      kKeyAuthPassword,       kKeyGreeting,
    kKeyBaud,              kKeyDataBits,          kKeyStopBits,           kKeySecondaryAddress,
    kKeySecondaryUsername, kKeySecondaryPassword, kKeyUseZephraBoxPorts,  kKeyMaxDatapoints,
    kKeyPingIntervall,     kKeySendLogs,          kKeyUseZephraPanelPort, kKeyCaCertificateFile,
    kKeyAuthBikeUser,      kKeyAuthBikePass,      kKeyAuthTreadmillUser,  kKeyAuthTreadmillPass,
    kKeyAuthUpperUser,     kKeyAuthUpperPass,     kKeyAuthCrossUser,      kKeyAuthCrossPass,
    kKeyAuthRecumbentUser, kKeyAuthRecumbentPass,
};

inline constexpr const wchar_t* kDefaultGreeting = L"Hi";
inline constexpr int kDefaultBaud = 38400;
inline constexpr int kDefaultDataBits = 8;
inline constexpr int kDefaultStopBits = 1;
inline constexpr int kDefaultMaxDatapoints = 0;
inline constexpr int kDefaultPingIntervall = 0;
// The per-machine accounts: the user names have defaults; the passwords do
// not (no password is built in: the shipped Settings.ini carries them).
inline constexpr const wchar_t* kDefaultAuthBikeUser = L"quintarbike";
inline constexpr const wchar_t* kDefaultAuthTreadmillUser = L"quintartreadmill";
inline constexpr const wchar_t* kDefaultAuthUpperUser = L"quintarupperbody";
inline constexpr const wchar_t* kDefaultAuthCrossUser = L"quintarcrosstrainer";
inline constexpr const wchar_t* kDefaultAuthRecumbentUser = L"quintarrecumbent";
inline constexpr const wchar_t* kDefaultAuthMachinePass = L"";

// ------------------------------------------------------------ the file ---

// The settings file every reader and the writer open: the one in the settings
// folder when it exists there, else Settings.ini in the program folder
// (whether or not that exists).
std::filesystem::path SettingsFilePath();

// The known key nearest to a name the programs do not know (a typing slip:
// "Adress" -> "Address"), or empty when none is close.
std::string NearestSettingsKey(std::string_view unknown);
// What the start says about a settings file's shape: one line naming every
// key of [Settings] the programs do not know, every known key set more than
// once (only the first is read) and a second [Settings] section (not read),
// or one saying the file has no [Settings] section; empty when there is
// nothing to say (or no file).
std::string SettingsFileShapeText(const std::filesystem::path& file);

// The settings folder, made when missing (its company folder too); nullopt
// when the common documents folder cannot be had or the folder cannot be
// made or is no folder. Whether the settings file stands in it does not
// matter.
std::optional<std::filesystem::path> MadeSettingsFolder();

// Prepares the settings folder under the common documents folder and, when
// it holds no Settings.ini yet, copies the program folder's one there (never
// overwriting). Ignores every failure; does nothing when the common documents
// folder cannot be had.
void EnsureSettingsFile();

// ---------------------------------------------------------- LoadSettings ---

// What the desktop window's Settings page shows, as LoadSettings reads it.
struct SettingsPageValues {
    std::wstring Address;            // editServerAddress
    std::wstring AuthUsername;       // EditUsername
    std::wstring AuthPassword;       // EditPassword (shown masked)
    std::wstring Greeting;           // EditHi
    std::wstring Baud;               // txtBaud: the text as written, empty when missing
    std::wstring SecondaryAddress;   // EditSecondServerAddress
    std::wstring SecondaryUsername;  // EditSecondaryUsername
    std::wstring SecondaryPassword;  // EditSecondaryPassword (shown masked)
    bool UseZephraBoxPorts = false;  // chkBoxZephraPort
    std::wstring MaxDatapoints;      // txtMaxDatapoints: decimal form
    std::wstring PingIntervall;      // txtPing: decimal form
    bool SendLogs = false;           // chkBoxSendLogs
    bool UseZephraPanelPort = false; // chkBoxZephraPanelPort
};
using SettingsPage = std::function<void(const SettingsPageValues&)>;

// Loads Greeting, the second server's texts, the port options and the serial
// settings from SettingsFilePath() into the process-wide variables. Reports
// nothing: a missing file or key gives the defaults, and an error ends the
// reading with the variables set so far. Does not run EnsureSettingsFile.
void LoadSettings();
// The desktop form: the same, then hands the page values to `page` (the
// window fills its Settings page from them).
void LoadSettings(const SettingsPage& page);
