// A port the user may not use: the port's log line names the missing
// permission and the dialout group, and the port does not count as held by
// another program (which its owner would try again and again).
#include <gtest/gtest.h>

#include <memory>

#include "engine/machine_link/Cserialcommthread.h"
#include "platform/serial/SerialPort.h"
#include "tests/engine/machine_link/line/LineTestSupport.h"
#include "tests/support/serial/NoDevicePermission.h"

namespace {

using namespace line_test;

class PortPermissionTest : public OneMachineTest {};

TEST_F(PortPermissionTest, APortRefusedToTheUserSaysWhyAndIsNotHeld) {
    std::unique_ptr<SerialCommThread> thread;
    if (!RunWithoutDevicePermission(tree.DevRoot() + "/ttyUSB0", [&] {
            thread = std::make_unique<SerialCommThread>(NullWindow, true, "ttyUSB0", MakeHooks(clock, events));
        })) {
        GTEST_SKIP() << "no way to be refused the device here";
    }
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->OpenErrorCode(), SerialErrorCode::NoPermission);
    EXPECT_TRUE(output.LogContains("Port ttyUSB0 cannot be opened: no permission to use the device"));
    EXPECT_TRUE(output.LogContains("dialout group"));
    EXPECT_FALSE(output.LogContains("held by another program"));
}

}  // namespace
