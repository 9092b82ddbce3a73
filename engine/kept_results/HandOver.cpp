// The hand-over of the folder of kept results (see the header).
#include "engine/kept_results/HandOver.h"

#include <utility>

void HandOver::StopAsked() {
    if (stop_ != Stop::NotAsked) {
        return;
    }
    stop_ = Stop::Asked;
    due_ = ++asked_;
}

std::uint64_t HandOver::StopAnswered(Answer answer) {
    if (stop_ != Stop::Asked) {
        return 0;  // answered once; a stop that ended stays ended
    }
    switch (answer) {
        case Answer::Taken:
            stop_ = Stop::Taken;
            return 0;
        case Answer::RanOut:
            stop_ = Stop::RanOut;
            return 0;
        case Answer::NotComing:
            stop_ = Stop::NotComing;
            // Nothing is left to wait for: what the folder holds now is read,
            // and the book is whole once it is in.
            return AskRead();
    }
    return 0;
}

void HandOver::StopRunsOn() {
    if (stop_ == Stop::Taken) {
        stop_ = Stop::RunsOn;
    }
}

std::uint64_t HandOver::StopEnded() {
    if (stop_ == Stop::NotAsked || stop_ == Stop::NotComing) {
        return 0;
    }
    stop_ = Stop::Ended;
    return AskRead();
}

std::uint64_t HandOver::AskRead() {
    const std::uint64_t due = std::exchange(due_, 0);
    const Reads reads = progress_();
    if (due != 0 && reads.DoneUpTo < due) {
        return due;
    }
    // Read already once the other program let the folder go: what it left
    // is in, and nothing more is to come from it, unless a program holds
    // the folder again since.
    if (due != 0 && !reads.HeldAgain) {
        return 0;
    }
    return ++asked_;
}

bool HandOver::Pending() const {
    const Reads reads = progress_();
    return reads.DoneUpTo < asked_ || reads.TakenOverWaiting || reads.HeldAgain;
}

bool HandOver::Watching() const {
    return stop_ == Stop::Asked || stop_ == Stop::Taken || stop_ == Stop::RunsOn || stop_ == Stop::RanOut;
}

bool HandOver::LetGoSeen() const {
    const Reads reads = progress_();
    return reads.LetGoSeen && !reads.HeldAgain;
}

bool HandOver::LoginWaits() const {
    return stop_ != Stop::RanOut && stop_ != Stop::NotComing && Pending();
}

bool HandOver::PortsOpenBeforeTheBook() const {
    return stop_ == Stop::RunsOn || (stop_ == Stop::RanOut && !progress_().CanFollow);
}

bool HandOver::HeldPortsWait() const {
    return stop_ != Stop::NotComing && progress_().CanFollow && Pending();
}

std::uint64_t HandOver::Following() const {
    return due_ != 0 && progress_().DoneUpTo < due_ ? due_ : 0;
}
