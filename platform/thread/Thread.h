// Worker-thread base in the manner of the VCL thread class: a subclass
// overrides Execute; the owner calls Start, later Terminate and WaitFor, then
// deletes the object. Execute should check Terminated() at each pass.
//
// Usage:
//   class PortThread : public TThread {
//   protected:
//       void Execute() override { while (!Terminated()) { ... } }
//   };
//   auto t = std::make_unique<PortThread>(); t->SetPriority(tpLowest); t->Start();
//   ... t->Terminate(); t->WaitFor(); t.reset();
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

// tpLowest raises the thread's nice value; tpNormal leaves it as inherited.
enum TThreadPriority { tpNormal, tpLowest };

class TThread {
public:
    TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;
    // A subclass must have the thread stopped (Terminate + WaitFor) before its
    // own members go; as a last resort this destructor terminates and joins a
    // thread still running, and logs that it had to.
    virtual ~TThread();

    // Runs Execute on a new thread (the object is constructed "suspended"
    // until then). A second Start does nothing and returns false; false too
    // (with a log line) when the system cannot make a thread.
    bool Start();
    // Asks the thread to end; Execute sees it through Terminated(), and
    // TerminatedSet lets a thread that waits on something else wake up.
    void Terminate() {
        terminated_.store(true);
        TerminatedSet();
    }
    bool Terminated() const { return terminated_.load(); }
    // Waits until Execute has returned (join) and gives the return value.
    // Returns at once when the thread was never started or is already joined;
    // called on the thread itself it does not wait.
    int WaitFor();
    // True from Start until Execute has returned.
    bool Running() const { return running_.load(); }

    // May be set before or after Start; failure to change the nice value is
    // ignored (an unprivileged process cannot lower it again).
    void SetPriority(TThreadPriority priority);
    TThreadPriority Priority() const { return priority_.load(); }

    // Used in the log line when Execute throws.
    void SetName(std::string name);

protected:
    // The thread body. An exception leaving it is caught, logged and ends the
    // thread (Terminated() then reads true); it never crosses to another thread.
    virtual void Execute() = 0;
    // Called by Terminate on the calling thread, after the flag is set. Not
    // called for a Terminate from the base destructor.
    virtual void TerminatedSet() {}

    void SetReturnValue(int value) { returnValue_.store(value); }

private:
    void Run();
    void ApplyPriority();

    std::thread thread_;
    std::mutex joinLock_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> started_{false};
    std::atomic<TThreadPriority> priority_{tpNormal};
    std::atomic<int> returnValue_{0};
    std::atomic<long> tid_{0};  // kernel id of the running thread, 0 when none
    std::mutex nameLock_;
    std::string name_;
};
