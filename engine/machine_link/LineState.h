// What a port loop remembers of its machine line, apart from the port, the
// thread and the clocks: the piece of a frame held for its rest and how the
// next read joins it, the protocol version of each machine by its address,
// and the recent calls that keep repeated logins out.
//
// Pure state: bytes and times in, lines and verdicts out. Times are
// milliseconds of a clock the caller keeps and passes in, so tests and the
// fuzzer drive it with pauses of their choosing and no line at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/machine_link/Serialdataparser.h"

// The port loop's memory of recent calls: a call seen again within 4 s is a
// repeat and is not accepted; every sighting renews its time; calls not seen
// for more than 10 s are forgotten. Lines of four characters or fewer take no
// part. Times are wall-clock milliseconds.
class RecentCallList {
public:
    // Within this age a sighting is a repeat.
    static constexpr std::int64_t RepeatWindowSeconds = 4;
    // Calls older than this many whole seconds are forgotten.
    static constexpr std::int64_t ForgetAfterSeconds = 10;
    // Lines of at most this many characters are noise.
    static constexpr std::size_t ShortLineLength = 4;

    enum class Verdict {
        Ignored,          // a short line: neither remembered nor accepted
        AcceptedEmpty,    // "Call Accepted. List empty."
        Repeat,           // "Call is there but in time limits, not Accepted"
        AcceptedOverTime, // "Call Accepted. Over time limit."
        AcceptedNew,      // "Call Accepted. Not found."
    };
    static bool IsAccepted(Verdict verdict) {
        return verdict == Verdict::AcceptedEmpty || verdict == Verdict::AcceptedOverTime ||
               verdict == Verdict::AcceptedNew;
    }

    // Judges a line read at `nowMs` under `protocolVersion` and updates the list.
    Verdict Judge(const std::string& line, int protocolVersion, std::int64_t nowMs);
    // Forgets every call more than ForgetAfterSeconds whole seconds old.
    void Prune(std::int64_t nowMs);
    // Milliseconds from `nowMs` until Prune forgets the next call (0: now);
    // -1 when no call is remembered.
    std::int64_t MsUntilNextForget(std::int64_t nowMs) const;
    bool Empty() const { return calls_.empty(); }
    std::size_t Size() const { return calls_.size(); }

    // Whole seconds between two times, in either direction.
    static std::int64_t AgeSeconds(std::int64_t thenMs, std::int64_t nowMs);

private:
    struct callList {
        std::string text;
        std::int64_t timeMs = 0;
    };
    static bool Matches(const std::string& remembered, const std::string& line, int protocolVersion);

    std::vector<callList> calls_;
};

// The protocol version of each machine on one line, as its own
// identification reply announced it: one per address where a line carries
// several machines. A machine whose address has not answered (its reply
// lost, or never asked for) is read by its frame's layout where that fits
// one protocol only (a login of one protocol's length, a result head of one
// protocol's layout); where it fits both, or neither, it takes the line's
// last answer (a data box answers for the machines behind it); on a line
// where nothing has answered yet, the start version.
// Kept past the port thread for its port (KeptLineVersions), so a port opened
// again reads its machines as before until they answer anew.
class LineProtocolVersions {
public:
    // Most addresses remembered; a further one follows the line's answer.
    static constexpr std::size_t MaxAddresses = 256;

    // An identification reply (its address at 1-2) announced `version`.
    void Identified(std::string_view reply, int version);
    // The version of the machine that sent this line (by its address, else
    // by the line's layout).
    int VersionOf(std::string_view line) const;
    // As VersionOf, but none where only the line's last answer stands for
    // the machine (its address has not answered, its layout fits both or
    // neither): where its card stands is then not known.
    std::optional<int> KnownVersionOf(std::string_view line) const;
    // The one protocol (2 or 3) whose layout the line or piece fits, when
    // only one fits it.
    static std::optional<int> OnlyLayoutOf(std::string_view line);

private:
    int lineVersion_ = frame::kStartProtocolVersion;
    std::map<std::string, int, std::less<>> byAddress_;
};

// A piece of the line that never became a whole line of its own.
struct DroppedPiece {
    enum class Why {
        NoRest,        // its rest did not come within the join window, or the port closed
        NewFrame,      // a "$" began a new frame after it
        NotContinued,  // what followed cannot continue it; `text` holds both
        MaybeAnothers, // what followed may be the rest of another frame cut off
                       // before it; `text` holds both
    };
    std::string text;
    Why why = Why::NoRest;
    std::string detail;  // NotContinued: the character that does not fit, and where
};

// What one read gives: the pieces dropped, in the order they stood, and the
// line to handle now ("" when none).
struct LineRead {
    std::vector<DroppedPiece> dropped;
    std::string line;
};

// A read that ends without CR (its sender paused) may be the beginning of a
// result frame: it is held, and the next read is joined to it. Every "$"
// begins a frame, wherever it stands: what stood before it never gets its
// end and is dropped. A held result piece is joined only with bytes that
// continue its layout; a joined line that breaks it is dropped whole, so
// the pieces of two frames never make one. A piece is held for one join
// window from its last byte; a rest whose first byte comes within the
// window is joined however long its bytes then take on the line. A read
// that brings nothing never restarts the window, while every piece that
// continues the frame does: a frame whose sender pauses several times may
// take longer in all than one window.
//
// Doubt: a frame dropped without its end (cut off by a "$", left without
// its rest, handed on unfinished) may still send its rest, for one window
// from its last byte or from its drop, and longer by the time other bytes
// then hold the line (up to MaxQueuedRestMs). While it may, a rest that could
// continue it is joined to nothing: it may be that frame's rest rather than
// the held piece's (two machines sending at once), so both go and each
// machine sends its frame again. A rest that cannot continue it (its
// layout breaks there) is the held piece's own and is joined. Nor is a frame
// in doubt that the held piece's machine (its address) sent before it: a
// machine sends a frame's rest before its next "$", and a data box keeps
// each machine's bytes in order, so a machine's resend is not held up by
// its own earlier sending, and once a machine's "$" came its earlier frames
// are in doubt no more.
//
// A frame's doubt ends before its time only once it surely had its rest.
// Each rest that came whole for frames in doubt (on its own, joined, or as
// the tail of a whole line) is the rest of exactly one of them, and each
// frame has one rest: a frame has surely had its rest when no way of
// giving each such rest to a distinct frame that could take it leaves that
// frame without one. A rest only one frame could take ends it at once; two
// rests that either of two frames could take end both (the collision is
// over, and their machines' next sendings are taken alone); one rest that
// either could take ends neither.
class HeldLinePiece {
public:
    // Longest pause inside a frame that still joins its pieces, from the
    // last byte of one piece to the first byte of the next.
    static constexpr std::uint64_t JoinWindowMs = 1000;
    // Longest that other machines' bytes on the line extend a frame's doubt
    // (a data box queues the rest behind them).
    static constexpr std::uint64_t MaxQueuedRestMs = 4000;
    // Most bytes FramesLineMayEnd looks at for one line (some tens of
    // milliseconds); past it, the frames not yet looked at count as ended
    // by the line.
    static constexpr std::size_t MaxDoubtWork = std::size_t{16} << 20;
    // Most frames kept in doubt at once; a further one takes the oldest's
    // place, and until the oldest's doubt could have ended no result line
    // is acknowledged and no rest joined (the forgotten frame's rest may be
    // in them).
    static constexpr std::size_t MaxDoubtful = 64;

    // The bytes of one non-empty read. `firstByteMs`: when the read's first
    // byte came; `lastByteMs`: when its last byte came (the window of a
    // piece held now runs from there). The protocol versions tell a piece's
    // layout by its machine.
    LineRead Take(const std::string& read, std::uint64_t firstByteMs, std::uint64_t lastByteMs,
                  const LineProtocolVersions& versions);
    // Drops a piece whose join window has passed at `nowMs`; its text, or "".
    // A read that brought nothing calls this, never Take.
    std::string Expire(std::uint64_t nowMs);
    // Drops the piece held, whatever its age (the port closes); its text, or "".
    std::string Drop() { return std::exchange(text_, {}); }
    // Milliseconds from `nowMs` until the piece held expires (0: it has);
    // -1 when none is held.
    std::int64_t MsUntilExpiry(std::uint64_t nowMs) const;
    bool Empty() const { return text_.empty(); }
    const std::string& Text() const { return text_; }
    // The result frames in doubt that the tail of this result line, read at
    // `atMs`, could end (none: the line is its sender's alone): a line joined
    // on the way (a data box forwards one machine's rest right behind
    // another's first piece) must not be acknowledged to the machine whose
    // head it bears (a frame the line's own machine sent before it is not
    // one). Each frame by an id that OutcomeOf follows.
    // The line's own first part before such a tail is then in doubt too: a
    // rest that comes on its own may be that part's as well.
    std::vector<std::uint64_t> FramesLineMayEnd(std::string_view line, std::uint64_t atMs,
                                                const LineProtocolVersions& versions);
    enum class DoubtOutcome {
        Pending,    // its rest may still come
        Completed,  // its rest came on its own and made it whole: in no other line
        Lapsed,     // its time ran out (or it made room for newer ones) without its rest
    };
    DoubtOutcome OutcomeOf(std::uint64_t id, std::uint64_t nowMs) const;

private:
    // A frame dropped without its end, and until when its rest may come. A
    // frame that may or may not have had part of its rest is kept as one
    // text for each (they share the frame's id).
    struct Doubtful {
        std::string text;
        std::uint64_t untilMs = 0;
        std::uint64_t id = 0;
        std::uint64_t latestMs = 0;  // untilMs grows no further
    };
    // Most completed frames remembered for OutcomeOf.
    static constexpr std::size_t MaxCompleted = 64;
    // Most rests remembered for the frames they could end; the oldest goes
    // first (which only ends fewer frames early).
    static constexpr std::size_t MaxClaims = 64;
    // Most frames named by the rests remembered that are weighed to end
    // frames early; beyond it none ends before its time.
    static constexpr std::size_t MaxClaimWork = 256;
    // Take without the doubt a "$" casts.
    LineRead Split(const std::string& read, std::uint64_t firstByteMs, std::uint64_t lastByteMs,
                   const LineProtocolVersions& versions);
    // Notes a frame dropped without its end at `nowMs`, its rest awaited
    // until `untilMs`; its id (0: too short to note). With `frame`, another
    // text of that frame.
    std::uint64_t Doubt(std::string text, std::uint64_t untilMs, std::uint64_t nowMs, std::uint64_t frame = 0);
    // True when `rest`, beginning at `atMs`, could be the rest of a frame in
    // doubt that the machine of the piece `held` did not send; each frame
    // it could continue takes it on and waits anew from
    // `lastByteMs`. When true and a piece is held, that piece is put in
    // doubt until `heldUntilMs`.
    bool RestInDoubt(std::string_view rest, std::uint64_t atMs, std::uint64_t lastByteMs,
                     const LineProtocolVersions& versions, const std::string& held = {},
                     std::uint64_t heldUntilMs = 0);
    // A frame of this head's machine begins: the rests of the frames it
    // sent before came before it, or never come.
    void EndEarlierFramesOf(std::string_view head);
    // Notes a rest that came whole for these frames (it is one of theirs)
    // and ends the frames that have surely had theirs.
    void Claim(std::vector<std::uint64_t> frames, std::uint64_t atMs);
    // True when every claimed rest can go to a distinct frame that could
    // take it, none of them to `without` (0: any frame may take one).
    bool ClaimsFit(std::uint64_t without) const;

    std::string text_;
    std::uint64_t lastByteMs_ = 0;
    std::vector<Doubtful> doubtful_;
    std::uint64_t nextId_ = 1;  // 0 stands for a frame forgotten to make room
    std::uint64_t forgottenUntilMs_ = 0;  // a forgotten frame's rest may come until then
    std::vector<std::uint64_t> completed_;  // oldest first
    std::vector<std::vector<std::uint64_t>> claims_;  // each rest's frames, oldest first
};

// The acknowledgement of a result line, only when the line is one whole
// result frame (the acknowledgement makes the machine forget the result).
// Otherwise none, and `why` says what is missing.
std::optional<std::string> AckOfWholeResult(std::string_view line, int protocolVersion, std::string& why);
