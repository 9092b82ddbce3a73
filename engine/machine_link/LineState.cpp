// The line's pure state: recent calls, protocol versions by address, and
// the held piece of a frame with its join.
#include "engine/machine_link/LineState.h"

#include <algorithm>
#include <cstdlib>

#include "engine/machine_link/ResultFrame.h"

namespace {

constexpr std::int64_t MS_PER_SECOND = 1000;

}  // namespace

// ------------------------------------------------------------ RecentCallList

std::int64_t RecentCallList::AgeSeconds(std::int64_t thenMs, std::int64_t nowMs) {
    return std::llabs(nowMs - thenMs) / MS_PER_SECOND;
}

bool RecentCallList::Matches(const std::string& remembered, const std::string& line, int protocolVersion) {
    if (!IsLongHeadProtocol(protocolVersion)) {
        return remembered.find(line) != std::string::npos;
    }
    // Protocol 3: "$", address, letter and first field, then card and
    // machine type; the second field, the field after the machine type and
    // the checksum play no part.
    constexpr std::size_t headEnd = frame::kHeadField2Pos;             // 0-5
    constexpr std::size_t keyStart = frame::kCardPosLong;              // 8
    constexpr std::size_t keyEnd = frame::kMachineTypePosLong + 2;     // up to 23
    if (line.size() < keyStart + 1) {
        return false;
    }
    const std::string_view view(line);
    return remembered.find(view.substr(0, headEnd)) != std::string::npos &&
           remembered.find(view.substr(keyStart, keyEnd - keyStart)) != std::string::npos;
}

RecentCallList::Verdict RecentCallList::Judge(const std::string& line, int protocolVersion, std::int64_t nowMs) {
    // Noise (a lone CR, a stray byte) would match every remembered call and
    // keep renewing it; it takes no part.
    if (line.size() <= ShortLineLength) {
        return Verdict::Ignored;
    }
    if (calls_.empty()) {
        calls_.push_back({line, nowMs});
        return Verdict::AcceptedEmpty;
    }
    for (callList& call : calls_) {
        if (!Matches(call.text, line, protocolVersion)) {
            continue;
        }
        if (AgeSeconds(call.timeMs, nowMs) < RepeatWindowSeconds) {
            call.timeMs = nowMs;
            return Verdict::Repeat;
        }
        call.text = line;
        call.timeMs = nowMs;
        return Verdict::AcceptedOverTime;
    }
    calls_.push_back({line, nowMs});
    return Verdict::AcceptedNew;
}

void RecentCallList::Prune(std::int64_t nowMs) {
    std::erase_if(calls_, [nowMs](const callList& call) {
        return AgeSeconds(call.timeMs, nowMs) > ForgetAfterSeconds;
    });
}

std::int64_t RecentCallList::MsUntilNextForget(std::int64_t nowMs) const {
    // A call is forgotten once it is a whole second past ForgetAfterSeconds.
    constexpr std::int64_t forgetAgeMs = (ForgetAfterSeconds + 1) * MS_PER_SECOND;
    std::int64_t soonest = -1;
    for (const callList& call : calls_) {
        const std::int64_t wait =
            AgeSeconds(call.timeMs, nowMs) > ForgetAfterSeconds ? 0 : call.timeMs + forgetAgeMs - nowMs;
        if (soonest < 0 || wait < soonest) {
            soonest = wait;
        }
    }
    return soonest;
}

// ------------------------------------------------------ LineProtocolVersions

namespace {

// The address of a line (characters 1-2); "" for a line too short to have one.
std::string_view AddressOfLine(std::string_view line) {
    if (line.size() < frame::kAddressPos + frame::kFieldWidth) {
        return {};
    }
    return line.substr(frame::kAddressPos, frame::kFieldWidth);
}

}  // namespace

void LineProtocolVersions::Identified(std::string_view reply, int version) {
    lineVersion_ = version;
    const std::string_view address = AddressOfLine(reply);
    if (address.empty()) {
        return;
    }
    const auto known = byAddress_.find(address);
    if (known != byAddress_.end()) {
        known->second = version;
    } else if (byAddress_.size() < MaxAddresses) {
        byAddress_.emplace(std::string(address), version);
    }
}

int LineProtocolVersions::VersionOf(std::string_view line) const {
    const auto known = byAddress_.find(AddressOfLine(line));
    return known != byAddress_.end() ? known->second : lineVersion_;
}

// ------------------------------------------------------------ HeldLinePiece

namespace {

bool EndsInCr(std::string_view text) { return !text.empty() && text.back() == frame::kFrameEnd; }

// A piece without its CR that may be the beginning of a result frame: the
// layout of one, as far as it goes ("$", "$01" and "$01R2" included).
bool MayBeginResultFrame(std::string_view piece, int protocolVersion) {
    return !EndsInCr(piece) && !piece.empty() &&
           ResultFrameShapeOf(piece, protocolVersion).kind == ResultFrameShape::Kind::Prefix;
}

// A held piece that has shown its result letter: from now on only bytes
// that continue a result frame may join it.
bool HasResultLetter(std::string_view piece) {
    return piece.size() > frame::kTypeLetterPos && piece[frame::kTypeLetterPos] == frame::kResultLetter;
}

}  // namespace

LineRead HeldLinePiece::Take(const std::string& read, std::uint64_t firstByteByMs, std::uint64_t lastByteMs,
                             const LineProtocolVersions& versions) {
    LineRead out = Split(read, firstByteByMs, lastByteMs, versions);
    // A frame begun and dropped on the way may still send its rest.
    for (const DroppedPiece& dropped : out.dropped) {
        if (dropped.why != DroppedPiece::Why::NoRest && dropped.text.front() == frame::kFrameStart) {
            cutOffLastByteMs_ = lastByteMs;
        }
    }
    // So may a frame handed on without its end (a login or a reply that
    // paused, a result its machine's layout does not fit): its rest is no
    // other frame's.
    if (!out.line.empty() && out.line.front() == frame::kFrameStart && !EndsInCr(out.line)) {
        cutOffLastByteMs_ = lastByteMs;
    }
    return out;
}

LineRead HeldLinePiece::Split(const std::string& read, std::uint64_t firstByteByMs, std::uint64_t lastByteMs,
                              const LineProtocolVersions& versions) {
    LineRead out;
    if (std::string dropped = Expire(firstByteByMs); !dropped.empty()) {
        out.dropped.push_back({std::move(dropped), DroppedPiece::Why::NoRest, {}});
    }
    if (read.empty()) {
        return out;
    }

    // The read in parts: what comes before its first "$", then one part per "$".
    const std::size_t firstStart = read.find(frame::kFrameStart);
    const std::string_view lead = std::string_view(read).substr(0, firstStart);

    // The current part, and whether it continues a held result piece.
    std::string current;
    bool continuesResult = false;
    if (!text_.empty() && lead.empty()) {
        current = std::exchange(text_, {});  // a "$" follows at once
    } else if (!text_.empty()) {
        if (text_.size() + lead.size() > frame::kMaxLineLength) {
            out.dropped.push_back({std::exchange(text_, {}), DroppedPiece::Why::NoRest, {}});
            current = std::string(lead);
        } else if (CutOffFrameMayContinue(firstByteByMs)) {
            out.dropped.push_back(
                {std::exchange(text_, {}) + std::string(lead), DroppedPiece::Why::MaybeAnothers, {}});
        } else {
            continuesResult = HasResultLetter(text_);
            current = std::exchange(text_, {}) + std::string(lead);
        }
    } else {
        current = std::string(lead);
        if (!lead.empty() && CutOffFrameMayContinue(firstByteByMs)) {
            cutOffLastByteMs_ = lastByteMs;  // the cut-off frame's rest, maybe: more may follow
        }
    }

    // The joined part, when a held result piece's rest breaks its layout.
    const auto broken = [&versions](const std::string& joined) -> std::optional<std::string> {
        const ResultFrameShape shape = ResultFrameShapeOf(joined, versions.VersionOf(joined));
        if (shape.kind != ResultFrameShape::Kind::Broken) {
            return std::nullopt;
        }
        return ResultFrameGap(joined, versions.VersionOf(joined));
    };

    std::size_t start = firstStart;
    while (start != std::string::npos) {
        // What stands before this "$" never got its end.
        if (!current.empty()) {
            if (const auto why = continuesResult ? broken(current) : std::nullopt) {
                out.dropped.push_back({std::move(current), DroppedPiece::Why::NotContinued, *why});
            } else {
                out.dropped.push_back({std::move(current), DroppedPiece::Why::NewFrame, {}});
            }
        }
        const std::size_t next = read.find(frame::kFrameStart, start + 1);
        current = read.substr(start, next == std::string::npos ? std::string::npos : next - start);
        continuesResult = false;
        start = next;
    }
    if (current.empty()) {
        return out;
    }

    if (continuesResult) {
        if (const auto why = broken(current)) {
            out.dropped.push_back({std::move(current), DroppedPiece::Why::NotContinued, *why});
            return out;
        }
    }
    if (MayBeginResultFrame(current, versions.VersionOf(current))) {
        text_ = std::move(current);
        lastByteMs_ = lastByteMs;
        return out;
    }
    // A whole line, or a piece that is no result frame: judged by itself.
    out.line = std::move(current);
    return out;
}

bool HeldLinePiece::CutOffFrameMayContinue(std::uint64_t atMs) const {
    return cutOffLastByteMs_ && atMs < *cutOffLastByteMs_ + JoinWindowMs;
}

std::string HeldLinePiece::Expire(std::uint64_t nowMs) {
    if (text_.empty() || MsUntilExpiry(nowMs) > 0) {
        return {};
    }
    return std::exchange(text_, {});
}

std::int64_t HeldLinePiece::MsUntilExpiry(std::uint64_t nowMs) const {
    if (text_.empty()) {
        return -1;
    }
    const std::int64_t held = static_cast<std::int64_t>(nowMs) - static_cast<std::int64_t>(lastByteMs_);
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(JoinWindowMs) - held);
}

std::optional<std::string> AckOfWholeResult(std::string_view line, int protocolVersion, std::string& why) {
    std::optional<std::string> ack = BuildResultAck(line, protocolVersion);
    if (!ack) {
        why = "too short to acknowledge";
        return std::nullopt;
    }
    why = ResultFrameGap(line, protocolVersion);
    if (!why.empty()) {
        return std::nullopt;
    }
    return ack;
}
