// Results must not go down with their port, in either front end. When a
// port closes (its device pulled out, the program ending), the results its
// port thread has acknowledged but not yet handed over still go to their
// machine's link (the port controller hands them over as it is deleted),
// and a machine's link that holds results the server has not taken yet is
// kept, running, until they are delivered. At the program's end every such
// link tries its waiting results once more at once (the server may be back),
// with no retry pause, and those links and the equipment events still queued
// get until a deadline; a result still not delivered then stays kept on disk
// for the next start (ResultSpool.h), an event not sent is counted.
//
// Main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/machine_link/MachineLink.h"

class CommunicationCtrl;

// The machine links of closed ports that still have results to deliver.
class KeptLinks {
public:
    KeptLinks() = default;
    // Waits for the kept links' exchanges to end (their destructors do).
    ~KeptLinks();
    KeptLinks(const KeptLinks&) = delete;
    KeptLinks& operator=(const KeptLinks&) = delete;

    // Takes a link whose port has closed: kept when `server` still holds
    // results not taken by the server, else deleted now.
    void Take(std::unique_ptr<MachineLink> link, CommunicationCtrl* server);
    // Keeps a link that has no port (it sends results an earlier run left).
    void Hold(std::unique_ptr<MachineLink> link, CommunicationCtrl* server);
    // Deletes the kept links that have delivered everything.
    void ReleaseFinished();
    // At a stop: every kept link tries the results that wait out a retry
    // pause now, then the links get until the deadline to deliver them,
    // while the main loop runs; a link whose try fails stops there. True
    // when all have ended in time.
    bool DeliverBefore(std::chrono::steady_clock::time_point deadline);
    // True when no kept link has a result left to try or an exchange.
    bool AllFinished() const;
    // Deletes every kept link (a link logs the results it drops).
    void ReleaseAll();
    std::size_t Count() const { return links_.size(); }

private:
    struct Kept {
        std::unique_ptr<MachineLink> Link;
        CommunicationCtrl* Server = nullptr;  // the same object as Link
    };
    static bool Finished(const Kept& kept);
    std::vector<Kept> links_;
};

// Makes the machine links of the port controllers with the server link's own
// factory, and hands each one to KeptLinks when its controller deletes it.
class KeepingLinkFactory : public MachineLinkFactory {
public:
    KeepingLinkFactory(MachineLinkFactory& makeLinks, KeptLinks& keeper) : makeLinks_(makeLinks), keeper_(keeper) {}

    std::unique_ptr<MachineLink> MakeLink(const std::wstring& id, const std::string& portName,
                                          WindowHandle ownerWindow) override;

private:
    MachineLinkFactory& makeLinks_;
    KeptLinks& keeper_;
};
