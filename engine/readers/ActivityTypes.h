// The activity types by which the programme and visit readers choose an
// activity's settings schema.
#pragma once

namespace activity_type {

constexpr int kSkipped = 10;          // never kept in a programme or visit
constexpr int kBike = 13;
constexpr int kTreadmill = 14;
constexpr int kUpperBody = 15;
constexpr int kCrossTrainer = 16;
constexpr int kRecumbentBike = 17;
constexpr int kStepper = 47;
constexpr int kParameterOnly = 59;    // programme sent as a parameter block only

// Types whose settings are cadence-and-resistance steps.
constexpr bool IsCadenceAndResistance(int type)
{
    return type == kBike || type == kUpperBody || type == kCrossTrainer || type == kRecumbentBike;
}

}  // namespace activity_type
