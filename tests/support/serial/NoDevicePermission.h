// Runs code as a user whom a device's permissions refuse (a user outside the
// device's group), also when the tests run as root.
//
// As root the code runs on a thread of its own whose filesystem user and
// group are nobody's (setfsuid/setfsgid act on that thread alone, and leave
// it without root's right to pass file permissions), so the kernel refuses
// the device as it refuses such a user. As another user the device file is
// made unusable to its owner while the code runs. False, with the code not
// run, when neither gives a refusal here (the test then skips).
#pragma once

#include <functional>
#include <string>

bool RunWithoutDevicePermission(const std::string& devicePath, const std::function<void()>& code);
