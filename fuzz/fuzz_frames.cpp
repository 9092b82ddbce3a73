// Arbitrary machine lines through the frame codec: login and result frame
// parsing, card numbers, checksums, the acknowledgement, result decoding, and
// the login reply built from whatever login frame and programme came in.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "engine/machine_link/LoginReply.h"
#include "engine/machine_link/LoginState.h"
#include "engine/machine_link/ProgramBlocks.h"
#include "engine/machine_link/ResultFrame.h"
#include "engine/machine_link/Serialdataparser.h"
#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "engine/settings_model/Globals.h"
#include "platform/log/Log.h"

namespace {

constexpr TDateTime kNow = 46086.5;
constexpr int kSentId = 7;

double AnyDouble(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return std::numeric_limits<double>::infinity();
    case 2: return -std::numeric_limits<double>::infinity();
    case 3: return in.ConsumeFloatingPoint<double>();
    default: return in.ConsumeIntegralInRange<int>(-300, 300) * 0.5;
    }
}

// A small pool of step values so that repeated pairs actually occur.
std::unique_ptr<webTrprogSettings> FuzzSettings(FuzzedDataProvider& in) {
    auto settings = std::make_unique<webTrprogSettings>();
    settings->pofm = in.ConsumeIntegralInRange<int>(-3, 300);
    settings->HR_abort = in.ConsumeBool();
    settings->measure_interval = in.ConsumeIntegral<int>();
    settings->time_in_zone = in.ConsumeIntegral<int>();
    settings->target_hr = in.ConsumeIntegral<int>();
    settings->starting_watt = in.ConsumeIntegral<int>();
    const double pool[] = {0, 50, 100, AnyDouble(in)};
    const int steps = in.ConsumeIntegralInRange<int>(0, 40);
    for (int i = 0; i < steps; ++i) {
        auto step = std::make_unique<webTrprogSet>();
        step->res_or_elevation = pool[in.ConsumeIntegralInRange<int>(0, 3)];
        step->rpm_or_speed = in.ConsumeBool() ? 60 : AnyDouble(in);
        // Bounded so that the sum of all step times stays an int.
        step->time = in.ConsumeBool() ? 60 : in.ConsumeIntegralInRange<int>(-100000, 100000);
        step->rate = AnyDouble(in);
        settings->steps.push_back(std::move(step));
    }
    return settings;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetLogSink([](LogLevel, std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int protocol = in.ConsumeIntegralInRange<int>(0, 4);
    MaxDatapoints = in.ConsumeIntegralInRange<int>(-1, 300);
    GreetingUtf8 = in.ConsumeRandomLengthString(40);
    const std::string name_bytes = in.ConsumeRandomLengthString(40);
    const int activity_type = in.PickValueInArray({13, 14, 15, 16, 17, 47, 59});
    const bool with_settings = in.ConsumeBool();
    auto settings = with_settings ? FuzzSettings(in) : nullptr;
    const std::string line = in.ConsumeRemainingBytesAsString();

    // Frame format.
    std::string type, address, card, first;
    ParseLoginFrame(line, protocol, type, address, card, first);
    NormaliseCardNumber(line);
    FrameCardNumber(line, protocol);
    LineChecksum(line);
    BuildResultAck(line, protocol);
    IdentificationReplyVersion(line);

    // The line as a login: login state and reply.
    webPerson person;
    for (unsigned char byte : name_bytes) {
        person.first_name += static_cast<wchar_t>(byte);
    }
    person.weight = static_cast<int>(line.size()) * 1000 - 5000;
    person.max_hr = static_cast<int>(line.size());
    person.logged_card_id = 1;
    if (!line.empty() && (line[0] & 1)) {
        auto logged = std::make_unique<WebCard>();
        logged->id = 1;
        logged->rfid_number = line.substr(0, std::min<std::size_t>(line.size(), 17));
        person.cards.push_back(std::move(logged));
    }
    person.SetLoginFrame(line, protocol);
    person.current_visit = std::make_unique<webVisit>();
    person.current_visit->login = kNow;
    auto activity = std::make_unique<webTrProgActivity>();
    activity->id = kSentId;
    activity->status = L"N";
    activity->activity_type = activity_type;
    activity->manufacturer = kMachineManufacturer;
    activity->machine_id = person.machine_family;
    activity->settings = std::move(settings);
    person.current_visit->activities.push_back(std::move(activity));
    GetLoginState(person, person.machine_type.size() >= 2 ? ActivityCodeOf(person.machine_type[1]) : 0, kNow);
    if (auto reply = BuildLoginReply(person, protocol, kNow)) {
        const auto wire = LineChecksum(reply->frame);
        // A reply always ends in its placeholders and holds no other CR.
        if (!wire || wire->find('\r') != wire->size() - 1) {
            __builtin_trap();
        }
    }

    // Every block function on a copy of the activity, whatever the machine.
    {
        webTrProgActivity copy(*person.current_visit->activities.front());
        BuildProgramFrame(person, copy);
        BuildRepeatedProgramFrame(person, copy);
        BuildTreadmillProgramFrame(person, copy);
        BuildStepperProgramFrame(person, copy);
        BuildParameterFrame(person, copy, protocol);
    }

    // The line as a result frame for that member.
    person.activity_sent = kSentId;
    const ResultDecoding decoding = HandleResultReply(person, line, protocol);
    if (decoding.outcome == ResultFrameOutcome::Unreadable && decoding.error.empty()) {
        __builtin_trap();
    }
    return 0;
}
