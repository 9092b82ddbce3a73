// Saving the Settings page to Settings.ini: the number fields are checked
// first, and only a page whose every number reads is written, so a bad field
// never leaves a half-saved file. The thirteen keys go out in their fixed
// order; keys the page does not show (line settings, machine accounts, CA
// file), other sections and comments keep what the file holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/settings_model/Settings.h"

// An empty Baud rate field is saved as this (not the loader's 38400).
inline constexpr int kSavedBaudWhenEmpty = 9600;

struct SavedNumbers {
    int Baud = kSavedBaudWhenEmpty;
    int MaxDatapoints = 0;
    int PingIntervall = 0;
};

// The page's numbers, or the conversion error naming the first bad field
// (Baud rate may be empty; Max Datapoints and Ping may not).
std::optional<SavedNumbers> ReadPageNumbers(const SettingsPageValues& page, std::wstring& error);

// Writes the page to `file`; false with a message for the user when the file
// cannot be written (the keys before the failure may be written only when
// the file turns unwritable while saving).
bool WriteSettingsPage(const std::filesystem::path& file, const SettingsPageValues& page,
                       const SavedNumbers& numbers, std::wstring& error);
