// The server links a front end wires to its ports, owned in one place for
// the service and the desktop window alike: the start-up link (id "1",
// port "0"), the factory of the machine links that port controllers use,
// the links kept past their port's close while they still hold results or
// listed members (KeptLinks), the results kept on disk until the server took
// them (ResultSpool: those an earlier run left are sent by links made for
// them, held with the kept links until delivered), and the engine's end.
//
// Main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/machine_link/MachineLink.h"
#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/KeptLinks.h"
#include "engine/server/ResultSpool.h"

class EngineLinks {
public:
    // Results are kept in `keptResults` (by default beside the settings file).
    explicit EngineLinks(std::filesystem::path keptResults = ResultSpool::FolderBesideSettings());
    // Deletes the kept links (a link logs what it leaves behind).
    ~EngineLinks();
    EngineLinks(const EngineLinks&) = delete;
    EngineLinks& operator=(const EngineLinks&) = delete;

    // The link that runs the start-up chain (id "1", port "0").
    std::unique_ptr<CommunicationCtrl> MakeStartupLink() const;
    // The factory for the port controllers: each machine link it makes goes
    // to the kept links when its controller lets it go.
    MachineLinkFactory& PortLinks() { return portLinks_; }

    // Deletes the kept links that have delivered everything and list no
    // member, and those past their bounds (KeptLinks.h).
    void ReleaseFinished() { kept_.ReleaseFinished(); }
    // Machine links of closed ports still delivering results or listing
    // members.
    std::size_t KeptLinkCount() const { return kept_.Count(); }

    // The engine's end, once the ports and the start-up link are gone: the
    // kept links deliver, then the equipment events still queued go out,
    // each until the deadline.
    void Shutdown(std::chrono::steady_clock::time_point deadline);

    const ResultSpool& Spool() const { return *spool_; }

private:
    // Results an earlier run kept: one link per machine and port sends them.
    void SendRecovered(std::vector<UploadStep> steps);

    // Outlives every link that writes to it.
    std::unique_ptr<ResultSpool> spool_;
    // Declared before the factories that hand links to it.
    KeptLinks kept_;
    CommunicationLinkFactory serverLinks_;
    KeepingLinkFactory portLinks_;
};
