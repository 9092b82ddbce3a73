// The line's pure state: recent calls, protocol versions by address, and
// the held piece of a frame with its join.
#include "engine/machine_link/LineState.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>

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
    return KnownVersionOf(line).value_or(lineVersion_);
}

std::optional<int> LineProtocolVersions::KnownVersionOf(std::string_view line) const {
    const auto known = byAddress_.find(AddressOfLine(line));
    if (known != byAddress_.end()) {
        return known->second;
    }
    return OnlyLayoutOf(line);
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

// Two frames that begin with one machine's address. A machine sends a
// frame's rest before its next "$", and a data box keeps each machine's
// bytes in their order: a rest that comes after one of its frames' "$" is
// never the rest of a frame it sent before.
bool OfOneMachine(std::string_view earlier, std::string_view later) {
    const std::string_view address = AddressOfLine(later);
    return !address.empty() && earlier.front() == frame::kFrameStart && later.front() == frame::kFrameStart &&
           AddressOfLine(earlier) == address;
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
        } else if (RestInDoubt(lead, firstByteMs, lastByteMs, versions, text_, doubtUntil)) {
            // The rest may be another frame's: neither gets it, and the held
            // piece's own rest may still come (it is in doubt now).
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
        EndEarlierFramesOf(current);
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
    } else if (HasResultLetter(current)) {
        // A result line whose layout breaks before its CR may be one
        // machine's first piece with another's rest right behind it: its
        // own rest may still come.
        const ResultFrameShape shape = ResultFrameShapeOf(current, versions.VersionOf(current));
        if (shape.kind == ResultFrameShape::Kind::Broken && shape.at > frame::kTypeLetterPos) {
            Doubt(current.substr(0, shape.at), doubtUntil, firstByteMs);
        }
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
        if (atMs >= frame.untilMs || !HasResultLetter(frame.text) || OfOneMachine(frame.text, line)) {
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
    // Another text of one frame may be in doubt as well.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // The line's own first part, as far as each such tail leaves it: one frame.
    std::uint64_t ownId = 0;
    for (const auto& [at, untilMs] : heads) {
        const std::uint64_t id =
            Doubt(std::string(line.substr(0, at)), std::max(untilMs, atMs + JoinWindowMs), atMs, ownId);
        ownId = ownId == 0 ? id : ownId;
    }
    // The line's tail is the rest of one of them, or of the line's own
    // frame, or of a frame in doubt whose layout says nothing.
    if (ownId != 0 && !ids.empty() && atMs >= forgottenUntilMs_) {
        std::vector<std::uint64_t> frames = ids;
        frames.push_back(ownId);
        for (const Doubtful& frame : doubtful_) {
            if (atMs < frame.untilMs && !OfOneMachine(frame.text, line) &&
                (!HasResultLetter(frame.text) ||
                 ResultFrameShapeOf(frame.text, versions.VersionOf(frame.text)).kind == ResultFrameShape::Kind::Broken)) {
                frames.push_back(frame.id);
            }
        }
        Claim(std::move(frames), atMs);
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
    const bool pending = std::any_of(doubtful_.begin(), doubtful_.end(), [id, nowMs](const Doubtful& doubtful) {
        return doubtful.id == id && nowMs < doubtful.untilMs;
    });
    return pending ? DoubtOutcome::Pending : DoubtOutcome::Lapsed;
}

std::uint64_t HeldLinePiece::Doubt(std::string text, std::uint64_t untilMs, std::uint64_t nowMs,
                                   std::uint64_t frame) {
    // Even a bare "$" or "$02" may be a frame whose rest is still to come.
    if (text.empty()) {
        return 0;
    }
    std::erase_if(doubtful_, [nowMs](const Doubtful& doubtful) { return doubtful.untilMs <= nowMs; });
    if (doubtful_.size() >= MaxDoubtful) {
        forgottenUntilMs_ = std::max(forgottenUntilMs_, doubtful_.front().latestMs);
        doubtful_.erase(doubtful_.begin());
    }
    const std::uint64_t id = frame != 0 ? frame : nextId_++;
    doubtful_.push_back({std::move(text), untilMs, id, untilMs + MaxQueuedRestMs});
    return id;
}

bool HeldLinePiece::RestInDoubt(std::string_view rest, std::uint64_t atMs, std::uint64_t lastByteMs,
                                const LineProtocolVersions& versions, const std::string& held,
                                std::uint64_t heldUntilMs) {
    if (rest.empty()) {
        return false;
    }
    std::erase_if(doubtful_, [atMs](const Doubtful& frame) { return atMs >= frame.untilMs; });
    // Whether the rest continues a text by its layout: a result frame's
    // layout says which rests cannot be its own; a login or a reply cut off,
    // or a frame whose layout broke already, may have any (then "" for the
    // text with the rest taken on).
    const auto continues = [&versions, rest](const std::string& text, std::string& joined) {
        joined = text + std::string(rest);
        const bool resultLayout =
            HasResultLetter(text) && joined.size() <= frame::kMaxLineLength &&
            ResultFrameShapeOf(text, versions.VersionOf(text)).kind != ResultFrameShape::Kind::Broken;
        if (!resultLayout) {
            joined.clear();
            return true;
        }
        return ResultFrameShapeOf(joined, versions.VersionOf(joined)).kind != ResultFrameShape::Kind::Broken;
    };
    // The frames this rest could continue, each text by its place and with
    // the rest taken on; none that the held piece's machine sent before it.
    std::vector<std::pair<std::size_t, std::string>> takers;
    std::vector<std::uint64_t> frames;
    for (std::size_t at = 0; at < doubtful_.size(); ++at) {
        std::string joined;
        if ((held.empty() || !OfOneMachine(doubtful_[at].text, held)) && continues(doubtful_[at].text, joined)) {
            takers.emplace_back(at, std::move(joined));
            frames.push_back(doubtful_[at].id);
        }
    }
    const bool forgotten = atMs < forgottenUntilMs_;
    if (takers.empty() && !forgotten) {
        return false;
    }
    std::string heldJoined;
    const bool heldTakes = !held.empty() && continues(held, heldJoined);
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    const bool oneFrame = frames.size() == 1 && !heldTakes && !forgotten;
    // The frames a rest to its CR may end: those it makes whole and those
    // whose layout says nothing; it is the rest of one of them at most. A
    // part of a rest only one frame could take is that frame's; one that
    // several could take may be any one's, so each keeps its text without
    // it as well.
    std::vector<std::uint64_t> whole;
    std::vector<std::pair<std::string, std::uint64_t>> alternatives;
    for (auto& [at, joined] : takers) {
        Doubtful& frame = doubtful_[at];
        if (EndsInCr(rest) && (joined.empty() || EndsInCr(joined))) {
            whole.push_back(frame.id);
            if (!joined.empty()) {
                continue;
            }
        }
        if (!joined.empty() && oneFrame) {
            frame.text = std::move(joined);
        } else if (!joined.empty()) {
            alternatives.emplace_back(std::move(joined), frame.id);
        }
        frame.untilMs = std::max(frame.untilMs, lastByteMs + JoinWindowMs);
    }
    for (auto& [text, id] : alternatives) {
        (void)Doubt(std::move(text), lastByteMs + JoinWindowMs, atMs, id);
    }
    if (!held.empty()) {
        const std::uint64_t heldId = Doubt(held, heldUntilMs, atMs);
        if (heldTakes && !heldJoined.empty() && EndsInCr(heldJoined)) {
            whole.push_back(heldId);
        } else if (heldTakes && !heldJoined.empty()) {
            // The rest may have been the held piece's own: its frame's next
            // rest may follow either text.
            (void)Doubt(std::move(heldJoined), lastByteMs + JoinWindowMs, atMs, heldId);
        }
    }
    std::sort(whole.begin(), whole.end());
    whole.erase(std::unique(whole.begin(), whole.end()), whole.end());
    if (!whole.empty() && !forgotten) {
        // Only one frame could take it, and it makes it whole: the rest was
        // in no other line, that frame has ended on its own.
        if (oneFrame && whole.size() == 1) {
            if (completed_.size() >= MaxCompleted) {
                completed_.erase(completed_.begin());
            }
            completed_.push_back(whole.front());
        }
        Claim(std::move(whole), atMs);
    }
    // A frame forgotten to make room may take any rest while its rest may come.
    return true;
}

void HeldLinePiece::EndEarlierFramesOf(std::string_view head) {
    std::erase_if(doubtful_, [head](const Doubtful& frame) { return OfOneMachine(frame.text, head); });
}

void HeldLinePiece::Claim(std::vector<std::uint64_t> frames, std::uint64_t atMs) {
    std::erase_if(doubtful_, [atMs](const Doubtful& frame) { return atMs >= frame.untilMs; });
    if (claims_.size() >= MaxClaims) {
        claims_.erase(claims_.begin());
    }
    claims_.push_back(std::move(frames));
    const auto inDoubt = [this](std::uint64_t id) {
        return std::any_of(doubtful_.begin(), doubtful_.end(), [id](const Doubtful& frame) { return frame.id == id; });
    };
    std::vector<std::uint64_t> candidates;  // the frames still in doubt that a rest may have ended
    std::size_t work = 0;
    for (const std::vector<std::uint64_t>& claim : claims_) {
        work += claim.size();
        for (const std::uint64_t id : claim) {
            if (std::find(candidates.begin(), candidates.end(), id) == candidates.end() && inDoubt(id)) {
                candidates.push_back(id);
            }
        }
    }
    // More rests than frames to take them: one is no frame's that is known
    // here, and the claims end nothing. So do claims too many to weigh in a
    // moment (a line full of frames in doubt): their frames wait their time.
    if (work > MaxClaimWork || !ClaimsFit(0)) {
        return;
    }
    std::vector<std::uint64_t> ended;
    for (const std::uint64_t id : candidates) {
        if (!ClaimsFit(id)) {
            ended.push_back(id);
        }
    }
    std::erase_if(doubtful_, [&ended](const Doubtful& frame) {
        return std::find(ended.begin(), ended.end(), frame.id) != ended.end();
    });
    // A rest none of whose frames is still in doubt tells nothing more.
    std::erase_if(claims_, [&inDoubt](const std::vector<std::uint64_t>& claim) {
        return std::none_of(claim.begin(), claim.end(), inDoubt);
    });
}

bool HeldLinePiece::ClaimsFit(std::uint64_t without) const {
    // Each claimed rest to a distinct frame, found by augmenting paths (a
    // few dozen rests at most).
    std::map<std::uint64_t, std::size_t> takenBy;
    std::vector<std::uint64_t> seen;
    const std::function<bool(std::size_t)> place = [&](std::size_t claim) {
        for (const std::uint64_t id : claims_[claim]) {
            if (id == without || std::find(seen.begin(), seen.end(), id) != seen.end()) {
                continue;
            }
            seen.push_back(id);
            const auto taken = takenBy.find(id);
            if (taken == takenBy.end() || place(taken->second)) {
                takenBy[id] = claim;
                return true;
            }
        }
        return false;
    };
    for (std::size_t claim = 0; claim < claims_.size(); ++claim) {
        seen.clear();
        if (!place(claim)) {
            return false;
        }
    }
    return true;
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
