// The service's own lines at start and at the end of the start-up, and the
// build's default settings file, which holds the machines' passwords.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "service/Cmainservicectrl.h"

namespace {

TEST(StartLine, NamesVersionSettingsFileAndServers) {
    const struct {
        const char* what;
        SettingsInUse settings;
        const char* expected;
    } cases[] = {
        {"one server", {"/opt/kelvo/Settings.ini", true, "gym.example.com", ""},
         "Kelvo_Quintar_Interface_Service 9.8.7.6 starting; settings file \"/opt/kelvo/Settings.ini\"; server "
         "\"gym.example.com\""},
        {"two servers, a port", {"/var/lib/KELVO/Settings.ini", true, "gym.example.com", "backup.example.com:8443"},
         "Kelvo_Quintar_Interface_Service 9.8.7.6 starting; settings file \"/var/lib/KELVO/Settings.ini\"; server "
         "\"gym.example.com\", second server \"backup.example.com:8443\""},
        {"no server set", {"/opt/kelvo/Settings.ini", true, "", ""},
         "Kelvo_Quintar_Interface_Service 9.8.7.6 starting; settings file \"/opt/kelvo/Settings.ini\"; no server set "
         "(Address is empty)"},
        {"no settings file", {"/opt/kelvo/Settings.ini", false, "", ""},
         "Kelvo_Quintar_Interface_Service 9.8.7.6 starting; settings file \"/opt/kelvo/Settings.ini\" (not there: "
         "defaults used); no server set (Address is empty)"},
        {"an account typed into an address never shows",
         {"/opt/kelvo/Settings.ini", true, "https://gym:S3cret@gym.example.com/api", ""},
         "Kelvo_Quintar_Interface_Service 9.8.7.6 starting; settings file \"/opt/kelvo/Settings.ini\"; server "
         "\"gym.example.com\" (Address is not a host name with an optional :port, without https://, a path or an "
         "account: no request goes to it until it is corrected)"},
        {"an address pasted as a URL is not shown as a good one",
         {"/opt/kelvo/Settings.ini", true, "https://gym.example.com:8443/mach-api", "backup.example.com/"},
         "Kelvo_Quintar_Interface_Service 9.8.7.6 starting; settings file \"/opt/kelvo/Settings.ini\"; server "
         "\"gym.example.com:8443\" (Address is not a host name with an optional :port, without https://, a path or "
         "an account: no request goes to it until it is corrected), second server \"backup.example.com\" "
         "(SecondaryAddress is not a host name with an optional :port, without https://, a path or an account: no "
         "request goes to it until it is corrected)"},
        {"a scheme alone is no server either", {"/opt/kelvo/Settings.ini", true, "https://", ""},
         "Kelvo_Quintar_Interface_Service 9.8.7.6 starting; settings file \"/opt/kelvo/Settings.ini\"; server "
         "\"\" (Address is not a host name with an optional :port, without https://, a path or an account: no "
         "request goes to it until it is corrected)"},
        {"a control character in the path is masked", {"/opt/ke\nlvo/Settings.ini", true, "gym", ""},
         "Kelvo_Quintar_Interface_Service 9.8.7.6 starting; settings file \"/opt/ke?lvo/Settings.ini\"; server "
         "\"gym\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StartLineText("9.8.7.6", c.settings), c.expected) << c.what;
    }
}

TEST(PortSearchLine, NamesThePortsOrSaysNoneWasFound) {
    const struct {
        std::vector<std::wstring> found;
        const char* expected;
    } cases[] = {
        {{}, "No serial port found (no USB serial adapter of a known kind is plugged in); a port opens when one is "
             "plugged in"},
        {{L"ttyUSB0"}, "Opening the serial port ttyUSB0"},
        {{L"ttyUSB0", L"ttyUSB1", L"ttyACM0"}, "Opening the serial ports ttyUSB0, ttyUSB1, ttyACM0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PortSearchText(c.found), c.expected);
    }
}

// The build's Settings.ini (beside the programs, read by `make run`) holds the
// machines' passwords: only its owner may read it, as an installed one.
TEST(BuildSettingsFile, IsReadableByItsOwnerAlone) {
    struct stat info {};
    ASSERT_EQ(stat(KELVO_BINARY_DIR "/Settings.ini", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

}  // namespace
