// A temporary settings folder for tests (see the header).
#include "tests/support/settings/TempSettingsFolder.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "engine/settings_model/Settings.h"
#include "platform/paths/Paths.h"

TempSettingsFolder::TempSettingsFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-settings-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temp folder");
    root_ = pattern;
    std::filesystem::create_directories(File().parent_path());
    setenv(kCommonDocumentsVariable, root_.c_str(), 1);
    // Without a settings file here the code falls back to the program
    // folder's: a folder of the test's own, never the build folder (shared
    // by every test running at once).
    std::filesystem::create_directories(ProgramFolderRoot());
    SetProgramFolderForTest(ProgramFolderRoot());
}

TempSettingsFolder::~TempSettingsFolder()
{
    unsetenv(kCommonDocumentsVariable);
    SetProgramFolderForTest(std::nullopt);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path TempSettingsFolder::ProgramFolderRoot() const { return root_ / "program"; }

std::filesystem::path TempSettingsFolder::File() const
{
    return root_ / kSettingsCompanyFolder / kSettingsProductFolder / kSettingsFileName;
}

void TempSettingsFolder::Write(const std::map<std::string, std::string>& keys) const
{
    std::ofstream out(File(), std::ios::trunc);
    out << "[Settings]\n";
    for (const auto& [key, value] : keys)
        out << key << '=' << value << '\n';
}
