// The machine-type tables of the server link: a machine's two-character
// MachineType (its second character names the machine family) gives the
// activity code the server uses for that machine's activities and the
// machine's display name for equipment events. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

// The server's activity_type of a machine's activities; 0 for "no machine"
// ("0") and for any type the table does not know.
int ActivityCodeForMachine(std::string_view machine_type);

// The display name of a machine type; "No machine identified" for "0", empty
// for a type the table does not know.
std::wstring MachineName(std::string_view machine_type);
