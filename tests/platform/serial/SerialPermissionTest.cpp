// A device the user may not use is refused as such, not as held by another
// program: waiting for it would never help.
#include <gtest/gtest.h>

#include "platform/serial/SerialPort.h"
#include "tests/support/serial/ForeignPortLock.h"
#include "tests/support/serial/NoDevicePermission.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

TEST(SerialPortPermission, ARefusedDeviceIsNoPermissionAndAHeldOneIsAccessDenied) {
    PseudoTerminal line;
    ASSERT_FALSE(line.SlavePath().empty());
    int error = 0;
    bool opened = true;
    if (!RunWithoutDevicePermission(line.SlavePath(), [&] {
            SerialPort port;
            opened = port.Open(line.SlavePath(), error);
        })) {
        GTEST_SKIP() << "no way to be refused the device here";
    }
    EXPECT_FALSE(opened);
    EXPECT_EQ(error, SerialErrorCode::NoPermission);

    ForeignPortLock other(line.SlavePath());
    ASSERT_TRUE(other.Held());
    SerialPort port;
    EXPECT_FALSE(port.Open(line.SlavePath(), error));
    EXPECT_EQ(error, SerialErrorCode::AccessDenied);
}

}  // namespace
