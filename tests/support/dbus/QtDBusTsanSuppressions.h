// ThreadSanitizer suppressions for a test program that uses QtDBus. Include
// in exactly one source file of the program (it defines the hook the
// sanitizer calls); in other builds it defines nothing.
//
// QtDBus runs a thread of its own, and neither Qt (nor the GLib loop under
// its event dispatcher) nor libdbus is built with ThreadSanitizer: the
// hand-offs between that thread and the main thread (posted events, shared
// strings and messages) go through their own futex-based locks and atomics,
// which it cannot see. Reports with a frame in these libraries are dropped,
// so a program that also runs threads of its own should not rely on this
// program for their races.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libQt6DBus.so.6\n"
           "race:libQt6Core.so.6\n"
           "race:libdbus-1.so.3\n"
           "race:libglib-2.0.so.0\n";
}
#endif
