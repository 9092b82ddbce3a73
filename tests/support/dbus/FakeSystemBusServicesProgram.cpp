/*
 * Returns the macro KELVO_FAKE_SYSTEM_BUS_SERVICES as the helper program's path.
 */
#include "tests/support/dbus/FakeSystemServices.h"

std::string FakeSystemBusServicesProgram() { return KELVO_FAKE_SYSTEM_BUS_SERVICES; }
