// The line's pure state: recent calls, protocol versions by address, and
// the held piece of a frame with its join.
#include "engine/machine_link/LineState.h"

#include <algorithm>
#include <cctype>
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
    if (known != byAddress_.end()) {
        return known->second;
    }
    return OnlyLayoutOf(line).value_or(lineVersion_);
}

std::optional<int> LineProtocolVersions::OnlyLayoutOf(std::string_view line) {
    if (line.size() <= frame::kTypeLetterPos || line.front() != frame::kFrameStart) {
        return std::nullopt;
    }
    constexpr int shortHead = frame::kStartProtocolVersion;
    constexpr int longHead = frame::kProtocolLongHead;
    const char letter = line[frame::kTypeLetterPos];
    if (letter == frame::kResultLetter) {
        const auto fits = [line](int version) {
            return ResultFrameShapeOf(line, version).kind != ResultFrameShape::Kind::Broken;
        };
        const bool fitsShort = fits(shortHead);
        const bool fitsLong = fits(longHead);
        if (fitsShort != fitsLong) {
            return fitsShort ? shortHead : longHead;
        }
        return std::nullopt;
    }
    if (letter == frame::kLoginLetter && line.back() == frame::kFrameEnd) {
        // A whole login: its fields, the checksum and the CR, nothing more.
        const std::size_t fields = line.size() - frame::kPlaceholderWidth;
        if (fields == frame::kLoginMinLengthShort) {
            return shortHead;
        }
        if (fields == frame::kLoginMinLengthLong) {
            return longHead;
        }
    }
    return std::nullopt;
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

// Logins and identification replies cut by a pause are joined too: the
// longest of each kept (a protocol-3 login: its fields, checksum and CR).
constexpr std::size_t LONGEST_LOGIN = frame::kLoginMinLengthLong + frame::kPlaceholderWidth;
constexpr std::size_t LONGEST_REPLY = 2 * frame::kIdentificationReplyMinLength;

bool IsLoginOrReply(std::string_view piece) {
    return piece.size() > frame::kTypeLetterPos && piece.front() == frame::kFrameStart &&
           (piece[frame::kTypeLetterPos] == frame::kLoginLetter ||
            piece[frame::kTypeLetterPos] == frame::kIdentificationReplyLetter);
}

// Why a login or an identification reply, as far as it goes, cannot be one
// ("" when it may be): too long, bytes after its CR, or a login field that
// is no hexadecimal digit.
std::string LoginOrReplyGap(std::string_view text) {
    const bool login = text[frame::kTypeLetterPos] == frame::kLoginLetter;
    if (text.size() > (login ? LONGEST_LOGIN : LONGEST_REPLY)) {
        return "longer than one";
    }
    for (std::size_t at = frame::kTypeLetterPos + 1; at < text.size(); ++at) {
        const char c = text[at];
        if (c == frame::kFrameEnd) {
            return at + 1 == text.size() ? std::string() : "bytes after its CR";
        }
        if (login && std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return "'" + std::string(1, c) + "' at " + std::to_string(at);
        }
    }
    return {};
}

bool MayBeginLoginOrReply(std::string_view piece) {
    return !EndsInCr(piece) && IsLoginOrReply(piece) && LoginOrReplyGap(piece).empty();
}

}  // namespace

LineRead HeldLinePiece::Take(const std::string& read, std::uint64_t firstByteMs, std::uint64_t lastByteMs,
                             const LineProtocolVersions& versions) {
    const std::uint64_t firstNewId = nextId_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> before;  // each frame in doubt, and its time
    for (const Doubtful& frame : doubtful_) {
        before.emplace_back(frame.id, frame.untilMs);
    }
    LineRead out = Split(read, firstByteMs, lastByteMs, versions);
    // A data box forwards one piece at a time: while other bytes hold the
    // line, a rest in doubt waits behind them, so its wait grows by theirs
    // (up to a bound, so that a busy line still gets its frames through).
    const std::uint64_t busy = lastByteMs > firstByteMs ? lastByteMs - firstByteMs : 0;
    for (Doubtful& frame : doubtful_) {
        const auto was = std::find_if(before.begin(), before.end(),
                                      [&frame](const auto& entry) { return entry.first == frame.id; });
        if (frame.id >= firstNewId || was == before.end() || frame.untilMs != was->second) {
            continue;  // new now, or it took this read's bytes
        }
        frame.untilMs = std::min(frame.untilMs + busy, frame.latestMs);
    }
    return out;
}

LineRead HeldLinePiece::Split(const std::string& read, std::uint64_t firstByteMs, std::uint64_t lastByteMs,
                              const LineProtocolVersions& versions) {
    LineRead out;
    if (std::string dropped = Expire(firstByteMs); !dropped.empty()) {
        out.dropped.push_back({std::move(dropped), DroppedPiece::Why::NoRest, {}});
    }
    if (read.empty()) {
        return out;
    }
    const std::uint64_t doubtUntil = lastByteMs + JoinWindowMs;

    // The read in parts: what comes before its first "$", then one part per "$".
    const std::size_t firstStart = read.find(frame::kFrameStart);
    const std::string_view lead = std::string_view(read).substr(0, firstStart);

    // The current part, and the held result piece it continues ("" when none).
    std::string current;
    std::string heldPart;
    if (!text_.empty() && lead.empty()) {
        current = std::exchange(text_, {});  // a "$" follows at once
    } else if (!text_.empty()) {
        if (text_.size() + lead.size() > frame::kMaxLineLength) {
            Doubt(text_, doubtUntil, firstByteMs);
            out.dropped.push_back({std::exchange(text_, {}), DroppedPiece::Why::NoRest, {}});
            current = std::string(lead);
        } else if (RestInDoubt(lead, firstByteMs, lastByteMs, versions)) {
            // The rest may be another frame's: neither gets it, and the held
            // piece's own rest may still come.
            Doubt(text_, doubtUntil, firstByteMs);
            out.dropped.push_back(
                {std::exchange(text_, {}) + std::string(lead), DroppedPiece::Why::MaybeAnothers, {}});
        } else {
            if (HasResultLetter(text_) || IsLoginOrReply(text_)) {
                heldPart = text_;
            }
            current = std::exchange(text_, {}) + std::string(lead);
        }
    } else {
        current = std::string(lead);
        (void)RestInDoubt(lead, firstByteMs, lastByteMs, versions);  // more of it may follow
    }

    // The joined part, when a held piece's rest breaks its layout.
    const auto broken = [&versions](const std::string& joined) -> std::optional<std::string> {
        if (IsLoginOrReply(joined)) {
            std::string gap = LoginOrReplyGap(joined);
            return gap.empty() ? std::nullopt : std::optional<std::string>(std::move(gap));
        }
        const ResultFrameShape shape = ResultFrameShapeOf(joined, versions.VersionOf(joined));
        if (shape.kind != ResultFrameShape::Kind::Broken) {
            return std::nullopt;
        }
        return ResultFrameGap(joined, versions.VersionOf(joined));
    };
    // A part that never got its end: dropped, and in doubt while its rest
    // may come (what broke a held piece's layout was not its rest: the held
    // piece's own may still come).
    const auto dropCut = [&](std::string part, const std::string& held) {
        const std::optional<std::string> why = held.empty() ? std::nullopt : broken(part);
        if (why) {
            Doubt(held, doubtUntil, firstByteMs);
            out.dropped.push_back({std::move(part), DroppedPiece::Why::NotContinued, *why});
            return;
        }
        if (part.front() == frame::kFrameStart) {
            Doubt(part, doubtUntil, firstByteMs);
        }
        out.dropped.push_back({std::move(part), DroppedPiece::Why::NewFrame, {}});
    };

    std::size_t start = firstStart;
    while (start != std::string::npos) {
        // What stands before this "$" never got its end.
        if (!current.empty()) {
            dropCut(std::move(current), heldPart);
        }
        const std::size_t next = read.find(frame::kFrameStart, start + 1);
        current = read.substr(start, next == std::string::npos ? std::string::npos : next - start);
        heldPart.clear();
        start = next;
    }
    if (current.empty()) {
        return out;
    }

    if (!heldPart.empty()) {
        if (const auto why = broken(current)) {
            Doubt(heldPart, doubtUntil, firstByteMs);
            out.dropped.push_back({std::move(current), DroppedPiece::Why::NotContinued, *why});
            return out;
        }
    }
    if (MayBeginResultFrame(current, versions.VersionOf(current)) || MayBeginLoginOrReply(current)) {
        text_ = std::move(current);
        lastByteMs_ = lastByteMs;
        return out;
    }
    // A whole line, or a piece that is no result frame: judged by itself. A
    // frame handed on without its end (a login or a reply that paused, a
    // result its machine's layout does not fit) may still send its rest.
    if (current.front() == frame::kFrameStart && !EndsInCr(current)) {
        Doubt(current, doubtUntil, firstByteMs);
    }
    out.line = std::move(current);
    return out;
}

std::vector<std::uint64_t> HeldLinePiece::FramesLineMayEnd(std::string_view line, std::uint64_t atMs,
                                                            const LineProtocolVersions& versions) {
    std::vector<std::uint64_t> ids;
    std::vector<std::pair<std::size_t, std::uint64_t>> heads;  // where the tail began, and until when
    // Bytes looked at in all: a line and frames in doubt that would take
    // longer count as ending them (a resend), so a garbled line cannot hold
    // the port up.
    std::size_t work = 0;
    for (const Doubtful& frame : doubtful_) {
        if (atMs >= frame.untilMs || !HasResultLetter(frame.text)) {
            continue;
        }
        if (work > MaxDoubtWork) {
            ids.push_back(frame.id);
            continue;
        }
        const int version = versions.VersionOf(frame.text);
        if (ResultFrameShapeOf(frame.text, version).kind == ResultFrameShape::Kind::Broken) {
            continue;
        }
        // Every place after the line's "$" where the doubtful frame's rest
        // could have begun: its next byte must fit there, and the joined
        // frame must end whole where the line ends.
        std::string joined = frame.text;
        const std::size_t kept = joined.size();
        for (std::size_t at = 1; at < line.size(); ++at) {
            if (work > MaxDoubtWork) {
                ids.push_back(frame.id);
                break;
            }
            if (kept + line.size() - at > frame::kMaxLineLength) {
                continue;
            }
            joined.resize(kept);
            joined += line[at];
            work += joined.size();
            if (ResultFrameShapeOf(joined, version).kind == ResultFrameShape::Kind::Broken) {
                continue;
            }
            joined.append(line.substr(at + 1));
            work += joined.size();
            if (ResultFrameShapeOf(joined, version).kind == ResultFrameShape::Kind::Whole) {
                ids.push_back(frame.id);
                heads.emplace_back(at, frame.untilMs);
                break;
            }
        }
    }
    for (const auto& [at, untilMs] : heads) {
        Doubt(std::string(line.substr(0, at)), std::max(untilMs, atMs + JoinWindowMs), atMs);
    }
    if (atMs < forgottenUntilMs_) {
        ids.push_back(0);  // a frame forgotten for room may end in this line: never completed
    }
    return ids;
}

HeldLinePiece::DoubtOutcome HeldLinePiece::OutcomeOf(std::uint64_t id, std::uint64_t nowMs) const {
    if (std::find(completed_.begin(), completed_.end(), id) != completed_.end()) {
        return DoubtOutcome::Completed;
    }
    const auto frame =
        std::find_if(doubtful_.begin(), doubtful_.end(), [id](const Doubtful& doubtful) { return doubtful.id == id; });
    return frame != doubtful_.end() && nowMs < frame->untilMs ? DoubtOutcome::Pending : DoubtOutcome::Lapsed;
}

void HeldLinePiece::Doubt(std::string text, std::uint64_t untilMs, std::uint64_t nowMs) {
    // Even a bare "$" or "$02" may be a frame whose rest is still to come.
    if (text.empty()) {
        return;
    }
    std::erase_if(doubtful_, [nowMs](const Doubtful& frame) { return frame.untilMs <= nowMs; });
    if (doubtful_.size() >= MaxDoubtful) {
        forgottenUntilMs_ = std::max(forgottenUntilMs_, doubtful_.front().latestMs);
        doubtful_.erase(doubtful_.begin());
    }
    doubtful_.push_back({std::move(text), untilMs, nextId_++, untilMs + MaxQueuedRestMs});
}

bool HeldLinePiece::RestInDoubt(std::string_view rest, std::uint64_t atMs, std::uint64_t lastByteMs,
                                const LineProtocolVersions& versions) {
    if (rest.empty()) {
        return false;
    }
    std::erase_if(doubtful_, [atMs](const Doubtful& frame) { return atMs >= frame.untilMs; });
    // The frames this rest could continue, each with the rest taken on (""
    // where its layout says nothing).
    std::vector<std::pair<Doubtful*, std::string>> takers;
    for (Doubtful& frame : doubtful_) {
        // Only a result frame's layout says which rests cannot be its own; a
        // login or a reply cut off, or a frame whose layout broke already,
        // may have any.
        std::string joined = frame.text + std::string(rest);
        const bool resultLayout =
            HasResultLetter(frame.text) && joined.size() <= frame::kMaxLineLength &&
            ResultFrameShapeOf(frame.text, versions.VersionOf(frame.text)).kind != ResultFrameShape::Kind::Broken;
        if (!resultLayout) {
            takers.emplace_back(&frame, std::string());
        } else if (ResultFrameShapeOf(joined, versions.VersionOf(joined)).kind != ResultFrameShape::Kind::Broken) {
            takers.emplace_back(&frame, std::move(joined));
        }
    }
    // A rest only one frame could take, and that makes it whole, was in no
    // other line: that frame has ended, on its own.
    std::vector<std::uint64_t> ended;
    for (auto& [frame, joined] : takers) {
        if (!joined.empty() && EndsInCr(joined)) {
            ended.push_back(frame->id);
            if (takers.size() == 1 && atMs >= forgottenUntilMs_) {
                if (completed_.size() >= MaxCompleted) {
                    completed_.erase(completed_.begin());
                }
                completed_.push_back(frame->id);
            }
        } else {
            if (!joined.empty()) {
                frame->text = std::move(joined);
            }
            frame->untilMs = std::max(frame->untilMs, lastByteMs + JoinWindowMs);
        }
    }
    std::erase_if(doubtful_, [&ended](const Doubtful& frame) {
        return std::find(ended.begin(), ended.end(), frame.id) != ended.end();
    });
    // A frame forgotten to make room may take any rest while its rest may come.
    return !takers.empty() || atMs < forgottenUntilMs_;
}

std::string HeldLinePiece::Expire(std::uint64_t nowMs) {
    if (text_.empty() || MsUntilExpiry(nowMs) > 0) {
        return {};
    }
    // Its rest may still come, later than the window allows.
    Doubt(text_, nowMs + JoinWindowMs, nowMs);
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
