// Arbitrary machine lines through the frame codec: login and result frame
// parsing, card numbers, checksums, the acknowledgement, result decoding, and
// the login reply built from whatever login frame and programme came in.
// Then the line's state: the same bytes as a line cut into reads with pauses
// between them, and result frames of several machines cut and interleaved,
// against the rule that no acknowledgement goes to a line holding two frames.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/machine_link/LineState.h"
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


// ------------------------------------------------------- the line's state

constexpr std::uint64_t kWindow = HeldLinePiece::JoinWindowMs;

[[noreturn]] void Fail() { __builtin_trap(); }

// The line's speeds: a read's bytes take their time on it (ten bits a byte).
constexpr std::uint64_t kBauds[] = {9600, 38400};

std::uint64_t BytesMs(std::size_t bytes, std::uint64_t baud) { return bytes * 10 * 1000 / baud; }

// The port loop's state driven as the thread drives it, time passed in.
class LineDriver {
public:
    explicit LineDriver(std::uint64_t baud) : baud_(baud) {}

    // One read whose first byte came at `atMs` ("" = nothing came), its last
    // as long after as its bytes take on the line; the acknowledged lines go
    // to `acked`. The time of its last byte.
    std::uint64_t Read(const std::string& bytes, std::uint64_t atMs, std::vector<std::string>& acked) {
        if (bytes.empty()) {
            piece_.Expire(atMs);
            return atMs;
        }
        const std::uint64_t lastMs = atMs + BytesMs(bytes.size(), baud_);
        const std::string held = piece_.Text();
        const LineRead read = piece_.Take(bytes, atMs, lastMs, versions_);
        // Bytes are never lost or made up: what comes out is what was held and read.
        std::size_t out = read.line.size() + piece_.Text().size();
        for (const DroppedPiece& dropped : read.dropped) {
            out += dropped.text.size();
        }
        if (out != held.size() + bytes.size()) {
            Fail();
        }
        Handle(read.line, atMs, acked);
        return lastMs;
    }

private:
    void Handle(const std::string& line, std::uint64_t atMs, std::vector<std::string>& acked) {
        if (line.size() <= RecentCallList::ShortLineLength) {
            return;
        }
        const int version = versions_.VersionOf(line);
        switch (line[frame::kTypeLetterPos]) {
        case frame::kIdentificationReplyLetter:
            if (const auto announced = IdentificationReplyVersion(line)) {
                versions_.Identified(line, *announced);
            }
            return;
        case frame::kResultLetter: {
            std::string why;
            // A line whose tail could end a frame in doubt is held back (and
            // acknowledged, if at all, only once that frame ended on its own):
            // here it counts as not acknowledged.
            if (!piece_.FramesLineMayEnd(line, atMs, versions_).empty()) {
                return;
            }
            if (AckOfWholeResult(line, version, why)) {
                // One frame: a "$" at its start only, its CR at its end only.
                if (line.front() != frame::kFrameStart || line.find(frame::kFrameStart, 1) != std::string::npos ||
                    line.find(frame::kFrameEnd) != line.size() - 1 ||
                    ResultFrameShapeOf(line, version).kind != ResultFrameShape::Kind::Whole) {
                    Fail();
                }
                acked.push_back(line);
            }
            return;
        }
        default:
            calls_.Judge(line, version, static_cast<std::int64_t>(atMs));
            calls_.Prune(static_cast<std::int64_t>(atMs));
        }
    }

    std::uint64_t baud_;
    HeldLinePiece piece_;
    LineProtocolVersions versions_;
    RecentCallList calls_;
};

std::string HexDigits(FuzzedDataProvider& in, std::size_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += kDigits[in.ConsumeIntegralInRange<int>(0, 15)];
    }
    return text;
}

// A whole result frame of a machine at `address` with a few items and points.
std::string AnyResultFrame(FuzzedDataProvider& in, const std::string& address, int protocol) {
    const std::size_t head = IsLongHeadProtocol(protocol) ? frame::kLoginMinLengthLong : frame::kLoginMinLengthShort;
    std::string text = "$" + address + "R" + HexDigits(in, head - frame::kHeadFieldPos);
    if (in.ConsumeBool()) {
        const int items = in.ConsumeIntegralInRange<int>(0, 4);
        text += "T" + Hex2(items) + HexDigits(in, 6 * static_cast<std::size_t>(items));
    }
    if (in.ConsumeBool()) {
        const int points = in.ConsumeIntegralInRange<int>(0, 4);
        text += "X" + Hex2(points) + HexDigits(in, 10 * static_cast<std::size_t>(points));
    }
    return text + HexDigits(in, 2) + "\r";
}

// The raw bytes as a line: cut into reads, with pauses, empty reads among them.
void DriveRawLine(const std::uint8_t* data, std::size_t size, const std::string& bytes) {
    FuzzedDataProvider script(data, size);  // numbers from the data's end
    LineDriver line(script.PickValueInArray(kBauds));
    std::vector<std::string> acked;
    std::uint64_t now = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t length = script.ConsumeIntegralInRange<std::size_t>(1, 64);
        now += script.ConsumeIntegralInRange<std::uint64_t>(0, 2 * kWindow);
        if (script.ConsumeIntegralInRange<int>(0, 7) == 0) {
            line.Read("", now, acked);
            now += script.ConsumeIntegralInRange<std::uint64_t>(0, kWindow);
        }
        now = line.Read(bytes.substr(at, length), now, acked);
        at += length;
    }
}

// Frames of up to three machines (mostly results, now and then a login or an
// identification reply), each cut into pieces; the pieces interleaved,
// each piece's bytes spread over its time on the line, the pauses between
// pieces within a tenth of a window each. Whatever is acknowledged is one of the
// frames, byte for byte; a result frame sent alone is acknowledged.
void DriveMachines(FuzzedDataProvider& in) {
    const int machines = in.ConsumeIntegralInRange<int>(1, 3);
    std::vector<std::string> frames;
    std::vector<std::vector<std::string>> pieces;
    std::vector<std::string> replies;
    for (int m = 0; m < machines; ++m) {
        const std::string address = "0" + std::to_string(m + 1);
        const int protocol = in.ConsumeBool() ? 3 : 2;
        replies.push_back("$" + address + "I00000" + std::to_string(protocol) + "00\r");
        // Now and then a login or an identification reply instead: its rest
        // must not complete another machine's result either.
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: {
            const std::size_t head =
                IsLongHeadProtocol(protocol) ? frame::kLoginMinLengthLong : frame::kLoginMinLengthShort;
            frames.push_back("$" + address + "L" + HexDigits(in, head - frame::kHeadFieldPos) + "\r");
            break;
        }
        case 1: frames.push_back(replies.back()); break;
        default: frames.push_back(AnyResultFrame(in, address, protocol));
        }
        std::vector<std::string> cut;
        const std::string& frame = frames.back();
        std::size_t at = 0;
        for (int p = 0; p < 3 && at < frame.size(); ++p) {
            const std::size_t length = p == 2 ? frame.size() - at
                                              : in.ConsumeIntegralInRange<std::size_t>(1, frame.size() - at);
            cut.push_back(frame.substr(at, length));
            at += length;
        }
        if (at < frame.size()) {
            cut.back() += frame.substr(at);
        }
        pieces.push_back(std::move(cut));
    }
    LineDriver line(in.PickValueInArray(kBauds));
    std::vector<std::string> acked;
    std::uint64_t now = 0;
    for (const std::string& reply : replies) {
        now = line.Read(reply, now, acked);
    }
    std::vector<std::size_t> next(static_cast<std::size_t>(machines), 0);
    constexpr std::uint64_t kStep = kWindow / 10;  // nine steps at most: all within one window
    for (bool more = true; more;) {
        more = false;
        std::vector<int> ready;
        for (int m = 0; m < machines; ++m) {
            if (next[m] < pieces[m].size()) {
                ready.push_back(m);
            }
        }
        if (ready.empty()) {
            break;
        }
        const int m = ready[in.ConsumeIntegralInRange<std::size_t>(0, ready.size() - 1)];
        now += in.ConsumeIntegralInRange<std::uint64_t>(0, kStep);
        now = line.Read(pieces[m][next[m]++], now, acked);
        more = true;
    }
    for (const std::string& got : acked) {
        if (std::find(frames.begin(), frames.end(), got) == frames.end()) {
            Fail();
        }
    }
    if (machines == 1 && frames.front()[frame::kTypeLetterPos] == frame::kResultLetter && acked.size() != 1) {
        Fail();  // a frame alone, its pauses within the window: joined and acknowledged
    }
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

    // The line's state.
    DriveRawLine(data, size, line);
    FuzzedDataProvider machines(data, size);
    DriveMachines(machines);
    return 0;
}
