// The settings file: its location, first-start copy and LoadSettings.
#include "engine/settings_model/Settings.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/settings_model/Globals.h"
#include "platform/inifile/IniFile.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"

namespace {

// Only builds the path under the common documents folder, with the company folder then the product
// folder; it neither checks nor creates anything, and gives nullopt only when the common documents
// folder cannot be had.
std::optional<std::filesystem::path> SettingsFolder() {
    const auto documents = CommonDocumentsFolder();
    if (!documents) return std::nullopt;
    return *documents / kSettingsCompanyFolder / kSettingsProductFolder;
}

// A key or section name from the file as a log line may show it.
std::string Shown(std::string_view name) {
    constexpr std::size_t kMaxShown = 64;
    // Cuts the name to its first 64 characters and passes the cut through ControlsMasked; "..." is
    // appended only when something was cut, so a 70-character name shows 64 characters plus "...".
    return ControlsMasked(std::string(name.substr(0, kMaxShown))) + (name.size() > kMaxShown ? "..." : "");
}

// Edit distance without regard to ASCII case, a swap of two neighbours
// counting as one slip.
std::size_t SlipDistance(std::string_view a, std::string_view b) {
    // Only ASCII A–Z are folded, so other bytes that differ only in case still count as a slip.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // d[i][j] is the distance between the first i characters of a and the first j of b; the answer
    // ends up in the bottom-right cell.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    // The edges hold the cost of deleting or inserting every character.
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swapped neighbour pair costs one, not two: for "buad" against "baud", d[3][3]
            // comes from d[1][1] + 1 = 1.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// A linear, ASCII case-blind scan, so "ADDRESS" counts as the known key "Address".
bool IsKnownKey(std::string_view key) {
    for (const char* known : kKnownSettingsKeys) {
        if (EqualsIgnoreCaseAscii(key, known)) return true;
    }
    return false;
}

// Takes a null page for the plain form; the page values are gathered either way but handed on only
// at the end.
void Load(const SettingsPage* page) {
    try {
        const std::filesystem::path path = SettingsFilePath();
        const IniFile ini(path);
        // The shape warnings come first; SettingsFileShapeText gives empty text for a missing
        // file, so nothing is logged then.
        if (const std::string shape = SettingsFileShapeText(path); !shape.empty()) LogWarning(shape);
        // Said once here: every later exchange fails without a server.
        if (ini.ReadString(kSettingsSection, kKeyAddress, L"").empty()) {
            // SettingsFilePath may return the program folder's path without checking it, so "(not
            // found)" tells a missing file apart from an empty Address.
            LogWarning("Settings file \"" + path.string() + "\"" + (FileExists(path) ? "" : " (not found)") +
                       ": Address is empty; no server can be reached until it is set");
        }
        SettingsPageValues values;
        // The page texts are read only for the desktop form; Baud is kept as written, so it stays
        // empty when missing, unlike BaudRate below.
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
        // The flag is set only when all three secondary texts are non-empty, and it is written
        // outside the lock.
        SecondaryServerConfigured =
            !secondary_address.empty() && !secondary_username.empty() && !secondary_password.empty();
        {
            // The three texts are replaced together under ServerTextsMutex, so code taking the
            // same lock sees all three from one load.
            std::scoped_lock lock(ServerTextsMutex());
            SecondaryAddress = std::move(secondary_address);
            SecondaryUsername = std::move(secondary_username);
            SecondaryPassword = std::move(secondary_password);
        }

        GreetingText = ini.ReadString(kSettingsSection, kKeyGreeting, kDefaultGreeting);
        // The UTF-8 text is copied out of the converted buffer before that temporary goes away.
        GreetingUtf8 = ToUtf8CString(GreetingText).get();

        UseZephraBoxPorts = ini.ReadBool(kSettingsSection, kKeyUseZephraBoxPorts, false);
        values.UseZephraBoxPorts = UseZephraBoxPorts;

        MaxDatapoints = ini.ReadInteger(kSettingsSection, kKeyMaxDatapoints, kDefaultMaxDatapoints);
        values.MaxDatapoints = IntToWStr(MaxDatapoints);

        // The ping interval has no process-wide variable; it is read only to show it on the page.
        if (page) {
            values.PingIntervall =
                IntToWStr(ini.ReadInteger(kSettingsSection, kKeyPingIntervall, kDefaultPingIntervall));
        }

        const bool send_logs = ini.ReadBool(kSettingsSection, kKeySendLogs, false);
        values.SendLogs = send_logs;
        // SendLogs is atomic; a relaxed store is used because no other data is published with it.
        SendLogs.store(send_logs, std::memory_order_relaxed);

        UseZephraPanelPort = ini.ReadBool(kSettingsSection, kKeyUseZephraPanelPort, false);
        values.UseZephraPanelPort = UseZephraPanelPort;

        // The numeric reads fall back to the defaults (38400, 8, 1) when a key is missing.
        BaudRate = ini.ReadInteger(kSettingsSection, kKeyBaud, kDefaultBaud);
        DataBits = ini.ReadInteger(kSettingsSection, kKeyDataBits, kDefaultDataBits);
        StopBits = ini.ReadInteger(kSettingsSection, kKeyStopBits, kDefaultStopBits);

        // The page is called last and only when it holds a target, so an exception thrown earlier
        // means the page is never called.
        if (page && *page) (*page)(values);
    } catch (const std::exception& e) {
        // Settings read so far stay; the rest keep their values.
        LogWarning(std::string("reading the settings stopped: ") + e.what());
    }
}

}  // namespace

std::string NearestSettingsKey(std::string_view unknown) {
    // Names far longer than any key are no slip (and would cost time).
    constexpr std::size_t kLongestSlip = 64;
    // Anything longer than 64 characters gives empty text at once.
    if (unknown.size() > kLongestSlip) return {};
    std::string nearest;
    std::size_t best = 0;
    for (const char* known : kKnownSettingsKeys) {
        const std::size_t distance = SlipDistance(unknown, known);
        // At most two slips, and no more than one in three letters of the key.
        const bool close = distance <= 2 && distance * 3 <= std::string_view(known).size();
        // The comparison is strict, so on a tie the key that comes earlier in kKnownSettingsKeys
        // wins.
        if (close && (nearest.empty() || distance < best)) {
            nearest = known;
            best = distance;
        }
    }
    return nearest;
}

std::string SettingsFileShapeText(const std::filesystem::path& file) {
    // A missing file gives empty text and is never opened.
    if (!FileExists(file)) return {};
    const IniFile ini(file);
    const std::string where = "Settings file \"" + file.string() + "\"";
    const auto keys = ini.ReadSectionKeys(kSettingsSection);
    // No key list means there is no [Settings] section; up to five of the file's other sections
    // are named instead.
    if (!keys) {
        constexpr std::size_t kMaxSectionsShown = 5;
        const std::vector<std::string> sections = ini.ReadSections();
        std::string text = where + " has no [" + kSettingsSection + "] section, so every setting has its default";
        if (!sections.empty()) {
            text += " (its sections:";
            for (std::size_t i = 0; i < sections.size() && i < kMaxSectionsShown; ++i) {
                text += " [" + Shown(sections[i]) + "]";
            }
            text += sections.size() > kMaxSectionsShown ? " ...)" : ")";
        }
        return text;
    }
    constexpr std::size_t kMaxKeysShown = 10;
    std::string text;
    std::size_t unknown = 0;
    for (const std::string& key : *keys) {
        if (IsKnownKey(key)) continue;
        // Unknown keys past the tenth are still counted but not listed; with 13 of them, "; and 3
        // more" follows.
        if (++unknown > kMaxKeysShown) continue;
        text += (text.empty() ? where + ", [" + kSettingsSection + "]: " : std::string("; ")) + Shown(key) +
                ": not a known key";
        if (const std::string nearest = NearestSettingsKey(key); !nearest.empty()) text += " (" + nearest + "?)";
    }
    if (unknown > kMaxKeysShown) text += "; and " + std::to_string(unknown - kMaxKeysShown) + " more";
    // A known key set again further down (a value added at the end of the
    // shipped file) is not read: the first line of it is.
    const auto add = [&](const std::string& item) {
        // Only the first item gets the file and section prefix; each later one is joined with ";
        // ".
        text += (text.empty() ? where + ", [" + kSettingsSection + "]: " : std::string("; ")) + item;
    };
    std::size_t repeatedShown = 0;
    for (std::size_t i = 0; i < keys->size(); ++i) {
        const std::string& key = (*keys)[i];
        if (!IsKnownKey(key)) continue;
        const auto same = [&](const std::string& other) { return EqualsIgnoreCaseAscii(other, key); };
        // A key that already appeared earlier is skipped, so each repeated key is reported once,
        // at its first line.
        if (std::any_of(keys->begin(), keys->begin() + static_cast<std::ptrdiff_t>(i), same)) continue;
        const auto times = std::count_if(keys->begin() + static_cast<std::ptrdiff_t>(i), keys->end(), same);
        // repeatedShown only increments for keys set at least twice, because of the short-circuit;
        // past ten such keys nothing more is said.
        if (times < 2 || ++repeatedShown > kMaxKeysShown) continue;
        add(Shown(key) + ": set " + std::to_string(times) + " times; only the first is read");
    }
    // Only the first [Settings] section is read.
    const std::vector<std::string> sections = ini.ReadSections();
    // Section names are matched without regard to ASCII case, so "[settings]" also counts as a
    // second [Settings].
    if (std::count_if(sections.begin(), sections.end(), [](const std::string& name) {
            return EqualsIgnoreCaseAscii(name, kSettingsSection);
        }) > 1) {
        add(std::string("a second [") + kSettingsSection + "] section is not read; only the first is");
    }
    return text;
}

std::filesystem::path SettingsFilePath() {
    if (const auto folder = SettingsFolder()) {
        const auto candidate = *folder / kSettingsFileName;
        if (FileExists(candidate)) return candidate;
    }
    // The fallback is returned whether or not it exists.
    return ProgramFolder() / kSettingsFileName;
}

std::optional<std::filesystem::path> MadeSettingsFolder() {
    const auto folder = SettingsFolder();
    if (!folder) return std::nullopt;
    const auto company = folder->parent_path();
    // The company folder is made first because the product folder lies inside it; CreateFolder
    // results are not checked, and FolderExists decides instead.
    if (!FolderExists(company)) CreateFolder(company);
    if (!FolderExists(*folder)) CreateFolder(*folder);
    if (!FolderExists(*folder)) return std::nullopt;
    return folder;
}

void EnsureSettingsFile() {
    const auto folder = MadeSettingsFolder();
    if (!folder) return;
    const auto target = *folder / kSettingsFileName;
    // An existing file is kept as it is, and CopyFileNoOverwrite never replaces one either.
    if (FileExists(target)) return;
    CopyFileNoOverwrite(ProgramFolder() / kSettingsFileName, target);
}

void LoadSettings() { Load(nullptr); }

void LoadSettings(const SettingsPage& page) { Load(&page); }
