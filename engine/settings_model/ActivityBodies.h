// The activity result bodies: PUT "mach-api/visits_activities/" + id + "/"
// after an exercise. Plain functions of the data model: they read the member
// and its visit activity and change nothing.
#pragma once

#include <string>

class webPerson;
class webTrProgActivity;

// The body for the activity of the member's current visit whose id is the
// member's activity_sent, chosen by the second character of the machine type:
// '1', 'F', '3', '8', '2', '5' the machine body, '6' the treadmill body. The
// empty text when there is no such activity, the machine type is another (or
// shorter than two characters), or the activity has no settings record.
std::wstring BuildActivityJson(const webPerson& member, const std::string& machine_type);

// Machine body: the activity's head, its stored "settings" object unchanged,
// the four empty comment keys ("user_comment" twice), and "results" with the
// totals and one "poms" entry per recorded data point. The empty text when the
// member has no current visit or the activity has no settings record.
std::wstring BuildMachineActivityJson(const webPerson& member, const webTrProgActivity& activity);

// Treadmill body: as the machine body, but "settings" is built from the
// settings record (units, pofm, HR_abort, steps), "results" has no avg_watt
// and avg_rpm, and each data point carries the six treadmill keys. The empty
// text on the same missing input.
std::wstring BuildTreadmillActivityJson(const webPerson& member, const webTrProgActivity& activity);
