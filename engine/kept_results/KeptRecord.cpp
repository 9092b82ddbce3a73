// A kept result's record text and the names of the folder's files.
#include "engine/kept_results/KeptRecord.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/settings_model/LogNames.h"
#include "platform/json/Json.h"
#include "platform/text/Text.h"

namespace {

// The record's fields.
constexpr const char* kFormatKey = "kept result";
constexpr int kFormat = 1;
constexpr const char* kOrderKey = "order";
constexpr const char* kAcknowledgedKey = "acknowledged";
// Failed attempts of the step left. Records written before it was kept have
// none (no tries yet); a program of that time ignores it.
constexpr const char* kTriesKey = "tries";
constexpr const char* kServerKey = "server";
constexpr const char* kWhatKey = "what";
constexpr const char* kMachineKey = "machine";
constexpr const char* kPortKey = "port";
constexpr const char* kPortDeviceKey = "port device";
constexpr const char* kActivityPathKey = "activity path";
constexpr const char* kActivityBodyKey = "activity body";
constexpr const char* kActivityTakenKey = "activity taken";
constexpr const char* kVisitPathKey = "visit path";
constexpr const char* kVisitBodyKey = "visit body";
constexpr const char* kResultFrameKey = "result frame";
constexpr const char* kFrameProtocolKey = "frame protocol";
// The identity the result was acknowledged under (a digest of its port, its
// machine key and a digest of its frame): written by programs that keep it,
// ignored by older ones.
constexpr const char* kIdentityKey = "acknowledged as";
constexpr std::size_t kLongestIdentity = 256;
// A result frame as the line gives it: "$" to CR, within the longest line.
constexpr std::size_t kLongestFrame = 8192;
constexpr int kHighestProtocol = 3;
constexpr const char* kPrimary = "primary";
constexpr const char* kSecondary = "second";

// A server id as the program puts it in a path: its decimal number and "/".
bool IsIdPath(std::string_view path) {
    if (path.starts_with('-')) {
        path.remove_prefix(1);
    }
    if (path.size() < 2 || !path.ends_with('/')) {
        return false;
    }
    path.remove_suffix(1);
    return std::all_of(path.begin(), path.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Each byte that is no part of a whole UTF-8 character as '?'. Masking a
// card keeps its last two bytes, which may be half of a character; written
// so, the record would read back otherwise than it was read.
std::string WholeCharacters(std::string text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (IsValidUtf8(std::string_view(text).substr(at, length))) {
            at += length;
        } else {
            text[at++] = '?';
        }
    }
    return text;
}

}  // namespace

std::string EncodeUploadRecord(const UploadStep& step) {
    JsonNode record = JsonNode::object();
    record[kFormatKey] = kFormat;
    record[kOrderKey] = step.Order;
    record[kAcknowledgedKey] = step.AcknowledgedAtMs;
    record[kTriesKey] = std::max(step.Attempts, 0);
    record[kServerKey] = step.Server == LinkServer::Secondary ? kSecondary : kPrimary;
    record[kWhatKey] = step.What;
    record[kMachineKey] = step.Machine;
    record[kPortKey] = step.Port;
    if (!step.PortDevice.empty()) {
        record[kPortDeviceKey] = step.PortDevice;
    }
    record[kActivityPathKey] = step.ActivityPath;
    record[kActivityBodyKey] = step.ActivityBody;
    record[kActivityTakenKey] = step.ActivityTaken;
    if (step.VisitFollows) {
        record[kVisitPathKey] = step.VisitPath;
        record[kVisitBodyKey] = step.VisitBody;
    }
    if (step.AwaitsMember()) {
        record[kResultFrameKey] = step.ResultFrame;
        record[kFrameProtocolKey] = step.FrameProtocol;
    }
    if (!step.Identity.empty()) {
        record[kIdentityKey] = step.Identity;
    }
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<UploadStep> DecodeUploadRecord(std::string_view text, std::string& why) {
    const std::optional<JsonNode> root = TryParseJson(text);
    if (!root || !root->is_object()) {
        why = "no complete record";
        return std::nullopt;
    }
    const auto text_of = [&](const char* key, std::string& into) {
        const auto found = root->find(key);
        if (found == root->end() || !found->is_string()) {
            why = std::string("no \"") + key + "\"";
            return false;
        }
        into = found->get<std::string>();
        return true;
    };
    const auto found_format = root->find(kFormatKey);
    if (found_format == root->end() || !found_format->is_number_integer() || found_format->get<int>() != kFormat) {
        why = "not a kept result of this format";
        return std::nullopt;
    }
    UploadStep step;
    std::string server;
    if (!text_of(kWhatKey, step.What) || !text_of(kMachineKey, step.Machine) || !text_of(kPortKey, step.Port) ||
        !text_of(kActivityPathKey, step.ActivityPath) || !text_of(kActivityBodyKey, step.ActivityBody) ||
        !text_of(kServerKey, server)) {
        return std::nullopt;
    }
    const auto order = root->find(kOrderKey);
    const auto acknowledged = root->find(kAcknowledgedKey);
    const auto taken = root->find(kActivityTakenKey);
    if (order == root->end() || !order->is_number_unsigned() || acknowledged == root->end() ||
        !acknowledged->is_number_integer() || taken == root->end() || !taken->is_boolean()) {
        why = "no order, acknowledgement time or activity state";
        return std::nullopt;
    }
    if (server != kPrimary && server != kSecondary) {
        why = "an unknown server \"" + server + "\"";
        return std::nullopt;
    }
    if (root->contains(kPortDeviceKey) && !text_of(kPortDeviceKey, step.PortDevice)) {
        return std::nullopt;  // older records have none
    }
    if (root->contains(kResultFrameKey)) {
        // Acknowledged, its member still to be named by the server: the
        // frame only, which is read by the frame's own rules when it is sent.
        const auto protocol = root->find(kFrameProtocolKey);
        if (!text_of(kResultFrameKey, step.ResultFrame) || protocol == root->end() ||
            !protocol->is_number_integer() || protocol->get<std::int64_t>() < 0 ||
            protocol->get<std::int64_t>() > kHighestProtocol) {
            why = "a result frame without its protocol";
            return std::nullopt;
        }
        step.FrameProtocol = protocol->get<int>();
        if (step.ResultFrame.size() < 2 || step.ResultFrame.size() > kLongestFrame ||
            step.ResultFrame.front() != '$' || step.ResultFrame.back() != '\r' ||
            step.ResultFrame.find_first_of("$\r", 1) != step.ResultFrame.size() - 1) {
            why = "a result frame not as the line gives it";
            return std::nullopt;
        }
        if (!step.ActivityPath.empty() || !step.ActivityBody.empty() || root->contains(kVisitPathKey) ||
            root->contains(kVisitBodyKey) || taken->get<bool>()) {
            why = "a result frame beside an activity";
            return std::nullopt;
        }
    } else if (step.ActivityBody.empty()) {
        why = "an empty activity body";
        return std::nullopt;
    } else if (!IsIdPath(step.ActivityPath)) {
        why = "an activity path not of the form the program writes";
        return std::nullopt;
    }
    step.Server = server == kSecondary ? LinkServer::Secondary : LinkServer::Primary;
    step.Order = order->get<std::uint64_t>();
    step.AcknowledgedAtMs = acknowledged->get<std::int64_t>();
    if (!kept::PlausibleOrder(step.Order) || !kept::PlausibleStamp(step.AcknowledgedAtMs)) {
        why = "an order or acknowledgement stamp no clock can have written";
        return std::nullopt;
    }
    step.ActivityTaken = taken->get<bool>();
    // A count of another shape reads as no tries yet: more tries, never a
    // result set aside for its count.
    if (const auto tries = root->find(kTriesKey); tries != root->end() && tries->is_number_unsigned()) {
        step.Attempts = static_cast<int>(std::min<std::uint64_t>(tries->get<std::uint64_t>(), kept::kMostTriesRead));
    }
    if (root->contains(kVisitPathKey) || root->contains(kVisitBodyKey)) {
        if (!text_of(kVisitPathKey, step.VisitPath) || !text_of(kVisitBodyKey, step.VisitBody)) {
            return std::nullopt;
        }
        if (!IsIdPath(step.VisitPath)) {
            why = "a visit path not of the form the program writes";
            return std::nullopt;
        }
        step.VisitFollows = true;
    }
    if (step.ActivityTaken && !step.VisitFollows) {
        why = "an activity taken with no visit update left";
        return std::nullopt;
    }
    // An identity of another shape is no identity: the result itself is
    // whole, and only a copy of it would not be known.
    if (const auto identity = root->find(kIdentityKey);
        identity != root->end() && identity->is_string() && identity->get_ref<const std::string&>().size() <= kLongestIdentity) {
        const std::string& text = identity->get_ref<const std::string&>();
        if (std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c < 0x7f; })) {
            step.Identity = text;
        }
    }
    // Shown in log lines only, or matched against ports and machines that
    // have no control characters in their names.
    for (std::string* shown : {&step.What, &step.Machine, &step.Port, &step.PortDevice}) {
        *shown = ControlsMasked(std::move(*shown));
    }
    // A record of an older program may name the whole card.
    step.What = WholeCharacters(ResultTextMasked(step.What));
    return step;
}

std::string VisitActivityKey(const UploadStep& step) {
    if (step.AwaitsMember()) {
        // No visit activity yet: a key of its own.
        return "awaiting member " + std::to_string(step.Order);
    }
    return (step.Server == LinkServer::Secondary ? "second " : "primary ") + step.ActivityPath;
}

namespace kept {

std::string OwnerOfRecord(const std::string& name) {
    const std::string stem = name.substr(0, name.size() - std::strlen(kRecordSuffix));
    const std::size_t dash = stem.rfind('-');
    return dash == std::string::npos ? std::string() : stem.substr(0, dash);
}

std::string LockName(const std::string& owner) { return owner + kLockSuffix; }

StampVerdict JudgeStamps(UploadStep& step, std::int64_t nowMs, std::uint64_t runStartOrder) {
    StampVerdict verdict;
    if (StampAhead(step.AcknowledgedAtMs, nowMs)) {
        step.AcknowledgedAtMs = nowMs;
        verdict.AcknowledgedAhead = true;
    }
    if (OrderAhead(step.Order, nowMs)) {
        verdict.OrderWas = step.Order;
        step.Order = runStartOrder;
        verdict.OrderedAhead = true;
    }
    return verdict;
}

}  // namespace kept
