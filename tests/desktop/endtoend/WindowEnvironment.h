// The environment the window program runs in as a child of an end-to-end
// test: the offscreen platform, a private runtime folder, the test's
// settings folder, device tree and system bus, and the test's own sanitizer
// settings.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "tests/service/ServiceTestSupport.h"

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions();
#endif

// `root` holds "docs" (the common documents) and "runtime".
inline std::map<std::string, std::string> WindowEnvironment(const std::filesystem::path& root,
                                                            const std::string& devRoot,
                                                            const std::string& sysfsRoot,
                                                            const std::string& busAddress) {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"XDG_RUNTIME_DIR", (root / "runtime").string()},
        {"KELVO_COMMON_DOCUMENTS", (root / "docs").string()},
        {"KELVO_DEV_ROOT", devRoot},
        {"KELVO_SYSFS_ROOT", sysfsRoot},
        {"DBUS_SYSTEM_BUS_ADDRESS", busAddress},
    };
    servicetest::PassTestEnvironment(env);
#if defined(__SANITIZE_THREAD__)
    // The program's QtDBus and libdbus are not built with ThreadSanitizer,
    // nor are Qt's GUI libraries (whose pooled threads the offscreen
    // platform starts): reports inside them are dropped, beside those of
    // OpenSSL's functions that `make tsan` names.
    servicetest::AddTsanSuppressions(
        env, root, std::string(__tsan_default_suppressions()) + "race:libQt6Gui.so.6\nrace:libQt6Widgets.so.6\n");
#endif
    return env;
}
