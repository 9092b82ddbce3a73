// A kept result's record text and the names of the folder's files.
#include "engine/server/KeptRecord.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>

#include "platform/json/Json.h"

namespace {

// The record's fields.
constexpr const char* kFormatKey = "kept result";
// DecodeUploadRecord refuses any other value, so a record written with another layout is never
// read as this one.
constexpr int kFormat = 1;
constexpr const char* kOrderKey = "order";
constexpr const char* kAcknowledgedKey = "acknowledged";
constexpr const char* kServerKey = "server";
constexpr const char* kWhatKey = "what";
constexpr const char* kMachineKey = "machine";
constexpr const char* kPortKey = "port";
constexpr const char* kActivityPathKey = "activity path";
constexpr const char* kActivityBodyKey = "activity body";
constexpr const char* kActivityTakenKey = "activity taken";
constexpr const char* kVisitPathKey = "visit path";
constexpr const char* kVisitBodyKey = "visit body";
constexpr const char* kPrimary = "primary";
constexpr const char* kSecondary = "second";

}  // namespace

// The record is compact JSON on one line. Invalid UTF-8 is replaced rather than thrown on. The
// visit keys appear only when VisitFollows is set, and their presence is what sets VisitFollows
// again when the record is read.
std::string EncodeUploadRecord(const UploadStep& step) {
    JsonNode record = JsonNode::object();
    record[kFormatKey] = kFormat;
    record[kOrderKey] = step.Order;
    record[kAcknowledgedKey] = step.AcknowledgedAtMs;
    record[kServerKey] = step.Server == LinkServer::Secondary ? kSecondary : kPrimary;
    record[kWhatKey] = step.What;
    record[kMachineKey] = step.Machine;
    record[kPortKey] = step.Port;
    record[kActivityPathKey] = step.ActivityPath;
    record[kActivityBodyKey] = step.ActivityBody;
    record[kActivityTakenKey] = step.ActivityTaken;
    if (step.VisitFollows) {
        record[kVisitPathKey] = step.VisitPath;
        record[kVisitBodyKey] = step.VisitBody;
    }
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The checks run in this order: format, text fields, numbers and flag, server name, then a
// non-empty activity. `why` holds the first failure; text_of sets it for a missing or non-string
// key.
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
    // Order must be an unsigned integer; the acknowledgement time may be any integer, negative
    // included.
    if (order == root->end() || !order->is_number_unsigned() || acknowledged == root->end() ||
        !acknowledged->is_number_integer() || taken == root->end() || !taken->is_boolean()) {
        why = "no order, acknowledgement time or activity state";
        return std::nullopt;
    }
    if (server != kPrimary && server != kSecondary) {
        why = "an unknown server \"" + server + "\"";
        return std::nullopt;
    }
    if (step.ActivityPath.empty() || step.ActivityBody.empty()) {
        why = "an empty activity path or body";
        return std::nullopt;
    }
    step.Server = server == kSecondary ? LinkServer::Secondary : LinkServer::Primary;
    step.Order = order->get<std::uint64_t>();
    step.AcknowledgedAtMs = acknowledged->get<std::int64_t>();
    step.ActivityTaken = taken->get<bool>();
    // Either visit key brings in both: a record with only one of them is refused.
    if (root->contains(kVisitPathKey) || root->contains(kVisitBodyKey)) {
        if (!text_of(kVisitPathKey, step.VisitPath) || !text_of(kVisitBodyKey, step.VisitBody)) {
            return std::nullopt;
        }
        step.VisitFollows = true;
    }
    // A record whose activity was already taken only makes sense with a visit update still to
    // send.
    if (step.ActivityTaken && !step.VisitFollows) {
        why = "an activity taken with no visit update left";
        return std::nullopt;
    }
    return step;
}

// The server name and the path keep apart the same path on both servers: Secondary with "/a/7"
// gives "second /a/7".
std::string VisitActivityKey(const UploadStep& step) {
    return (step.Server == LinkServer::Secondary ? "second " : "primary ") + step.ActivityPath;
}

namespace kept {

// The suffix is cut by length without being checked, so callers pass names ending in ".result".
// Owner names hold a dash themselves, so the last dash is the one used: "12-ab-7.result" gives
// "12-ab". A name with no dash gives "".
std::string OwnerOfRecord(const std::string& name) {
    const std::string stem = name.substr(0, name.size() - std::strlen(kRecordSuffix));
    const std::size_t dash = stem.rfind('-');
    return dash == std::string::npos ? std::string() : stem.substr(0, dash);
}

std::string LockName(const std::string& owner) { return owner + kLockSuffix; }

// The pid keeps apart programs that run at the same time. The two random draws make it unlikely
// that a later program reusing a pid gets the same name.
std::string MakeOwnerName() {
    std::random_device random;
    std::ostringstream name;
    name << ::getpid() << "-" << std::hex << random() << random();
    return name.str();
}

}  // namespace kept
