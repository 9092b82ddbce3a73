// A temporary common documents folder ($KELVO_COMMON_DOCUMENTS) holding the
// settings folder, for tests that run code reading Settings.ini, and a
// program folder of the test's own (ProgramFolder()); the folders and the
// variable go with the object.
#pragma once

#include <filesystem>
#include <map>
#include <string>

class TempSettingsFolder {
public:
    // Throws when no temporary folder can be made.
    TempSettingsFolder();
    ~TempSettingsFolder();
    TempSettingsFolder(const TempSettingsFolder&) = delete;
    TempSettingsFolder& operator=(const TempSettingsFolder&) = delete;

    // Writes Settings.ini with section [Settings] and these keys.
    void Write(const std::map<std::string, std::string>& keys) const;
    // Where Settings.ini is (whether written or not).
    std::filesystem::path File() const;
    const std::filesystem::path& Root() const { return root_; }
    // What ProgramFolder() answers while the object lives.
    std::filesystem::path ProgramFolderRoot() const;

private:
    std::filesystem::path root_;
};
