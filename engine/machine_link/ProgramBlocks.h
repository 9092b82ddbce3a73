// The program and parameter blocks of a login reply: one activity's steps and
// recording parameters as the machine reads them. Pure functions of the data
// model; the one lasting change is the log size (pofm) of the activity's
// settings when MaxDatapoints replaces it.
//
// An activity without a settings object is built as if it held a new, empty
// one (no steps, log size 0, no heart-rate abort, test values 0): the machine
// gets an empty programme instead of the login failing.
#pragma once

#include <string>

#include "engine/settings_model/Ckelvodravodatamodels.h"

// The parameter-only test activity.
inline constexpr int kParameterOnlyActivityType = 59;

// A programme of more steps than this is folded by BuildRepeatedProgramFrame.
inline constexpr std::size_t kMaxPlainProgramSteps = 12;

// Bike, cross trainer, recumbent bike, upper body.
std::string BuildProgramFrame(const webPerson& person, webTrProgActivity& activity);
// The same machines, 13 steps or more: one run of repeated step pairs becomes
// a loop. Fewer steps are built by BuildProgramFrame.
std::string BuildRepeatedProgramFrame(const webPerson& person, webTrProgActivity& activity);
std::string BuildTreadmillProgramFrame(const webPerson& person, webTrProgActivity& activity);
std::string BuildStepperProgramFrame(const webPerson& person, webTrProgActivity& activity);
// The parameter-only programme (activity type 59); its total time is in
// seconds at protocol 3 and in tens of seconds below.
std::string BuildParameterFrame(const webPerson& person, const webTrProgActivity& activity,
                                int protocol_version);

// Steps i and j are equal (res, rpm and time); with no open repeat the pair at
// i must repeat as the pair at j when step j + 1 exists. False for a step
// that does not exist.
bool ProgramSetsEqual(const webTrprogSettings& settings, std::size_t i, std::size_t j, int open_repeat_count);
