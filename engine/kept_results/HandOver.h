// The hand-over of the folder of kept results from the program before this
// one (the service, which the window stops when it opens) to this one, kept
// in one place: what the stop of that program has come to, and which reads
// of the folder this program asked for and holds in its book. Whoever needs
// to know asks here: whether a login waits, whether the ports may open
// before the book holds what the other program left, whether a port that
// opens reads the folder's memory before it judges a machine's copy, whether
// a port the other program held is tried yet, and whether the spool follows
// the other program's hold on the folder.
//
// Reads are numbered in the order asked: the first look at the start is 1.
// The read of what the program before leaves is asked with its stop, and
// done either when the spool sees that program let the folder go (the
// spool follows its hold; nothing needs the manager for it) or when the
// manager says the stop ended (the folder is read whatever it shows then).
// The spool's thread says up to which number it has read, whether what a
// read took over still waits for the main thread, and whether it saw the
// other program let go.
//
// Not a thread's own: the main thread tells and asks it; the spool's
// progress comes through `Progress`.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

class HandOver {
public:
    // What the spool's thread has done.
    struct Reads {
        // Every read up to this number is done.
        std::uint64_t DoneUpTo = 0;
        // What a read took over is not in the main thread's hands yet.
        bool TakenOverWaiting = false;
        // Another program was seen holding the folder at a look, and a
        // read was made once a later look found it let go.
        bool LetGoSeen = false;
        // The spool can look at the folder (its thread follows the other
        // program's hold on it); without, only the manager's word ends
        // the hand-over.
        bool CanFollow = true;
        // Since the read of what the program before left, a program holds
        // the folder again (the service started again, or late, while the
        // stop's prompt is open): what it leaves is read once it lets go
        // (or the stop's end is heard), and that read clears this.
        bool HeldAgain = false;
    };
    using Progress = std::function<Reads()>;

    // Where the stop of the program before this one stands.
    enum class Stop {
        // None asked (the service; the window before it asks).
        NotAsked,
        // Asked; the manager has not answered (a password prompt may be open).
        Asked,
        // The manager took it; its end is not heard of yet.
        Taken,
        // Taken, and the wait for its end ran out: ports open before the
        // book holds what the program before leaves.
        RunsOn,
        // The call ran out unanswered: the manager may still take it (a
        // prompt answered later), so the other program is followed still.
        RanOut,
        // Refused, failed, or no such program: nothing is handed over.
        NotComing,
        // The manager says the stop ended.
        Ended,
    };
    // The manager's answer to the stop.
    enum class Answer { Taken, RanOut, NotComing };

    explicit HandOver(Progress progress) : progress_(std::move(progress)) {}

    // ---- what happens; each returns the number of a read of the folder
    // to queue now, 0 when none.
    // The stop of the program before is asked for: the read of what it
    // leaves is due (done once it lets the folder go: Following).
    void StopAsked();
    std::uint64_t StopAnswered(Answer answer);
    // The wait for the stop's end ran out while it runs on.
    void StopRunsOn();
    // The manager says the stop's job ended (or its wait for that ran out):
    // the folder is read now, whatever it shows.
    std::uint64_t StopEnded();

    // ---- questions
    Stop Where() const { return stop_; }
    // Reads asked are not all done, what one took over is not in the book
    // yet, or a program holds the folder again since the last of them.
    bool Pending() const;
    // The book holds what the folder held for this program, the program
    // before's leavings included once its stop is asked: ports may open.
    bool BookWhole() const { return !Pending(); }
    // A login waits (bounded) for the book: only while what it waits for
    // can still come.
    bool LoginWaits() const;
    // Ports open before the book is whole (a port the other program holds
    // waits all the same: HeldPortsWait): the other program's stop runs on
    // past the wait for it (it serves no port any more). Not after a call
    // that ran out: the other program may run on for as long as the prompt
    // stays open, and two programs serving the machines side by side would
    // each choose exercises without the other's results; only where the
    // folder cannot be followed does nothing else open them.
    bool PortsOpenBeforeTheBook() const;
    // A port found held is noted, not tried, until the book is whole: the
    // other program still holds it, and lets it go with the folder.
    // Where the folder cannot be looked at, a held port is tried on its
    // back-off instead.
    bool HeldPortsWait() const;
    // A port that opens now reads the folder's memory before it judges a
    // machine's copy: the other program may have acknowledged its last
    // result there since this one read it.
    bool CopiesReadFirst() const { return Pending() && stop_ != Stop::NotAsked; }
    // The spool looks, often, whether the other program still holds the
    // folder, and reads it once it does not: the number of that read (0: no
    // look is due).
    std::uint64_t Following() const;
    // While the stop is under way (asked, taken, running on, or its call
    // ran out) the spool keeps looking after its read, however long that
    // lasts: a program that holds the folder again is followed too.
    bool Watching() const;
    // The other program, seen holding the folder, let it go while this one
    // followed it, and none holds it again: its stop happened, however the
    // manager's answer went.
    bool LetGoSeen() const;

private:
    // The read of what the program before leaves, asked now or counted as
    // the one due.
    std::uint64_t AskRead();

    Progress progress_;
    Stop stop_ = Stop::NotAsked;
    // The first look is asked at the start.
    std::uint64_t asked_ = 1;
    // The number of the read due once the program before lets the folder
    // go; 0 when none is due.
    std::uint64_t due_ = 0;
};
