// These tests start no thread of their own and the code under test runs on
// the main thread: only QtDBus's own thread is left for the sanitizer to see.
#include "tests/support/dbus/QtDBusTsanSuppressions.h"
