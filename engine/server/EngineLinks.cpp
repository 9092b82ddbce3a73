// The server links of a front end (see the header).
#include "engine/server/EngineLinks.h"

#include <string>
#include <utility>

#include "engine/server/Ceventctrl.h"
#include "engine/settings_model/Globals.h"
#include "platform/log/Log.h"
#include "platform/text/Text.h"

namespace {

// The start-up link's id and port name.
constexpr const wchar_t* kStartupLinkId = L"1";
constexpr const char* kStartupLinkPort = "0";

// A link can reach the step's server: the primary always (a missing address
// fails every exchange alike), the second server only when its address and
// account are set, as a link reads them when it is made.
bool ServerConfigured(LinkServer server) {
    if (server == LinkServer::Primary) {
        return true;
    }
    if (server != LinkServer::Secondary) {
        return false;
    }
    return ReadServerTexts(true).Complete();
}

}  // namespace

EngineLinks::EngineLinks(KeptResultsPlace keptResults)
    : spool_(std::make_unique<ResultSpool>(std::move(keptResults),
                                           [this](std::vector<UploadStep> steps) { SendRecovered(std::move(steps)); })),
      serverLinks_(spool_.get()),
      portLinks_(serverLinks_, kept_),
      check_(std::make_unique<RepeatingTick>(KEPT_LINKS_CHECK_PERIOD, [this] { ReleaseFinished(); })) {}

EngineLinks::~EngineLinks() {
    check_.reset();
    kept_.ReleaseAll();
}

std::unique_ptr<CommunicationCtrl> EngineLinks::MakeStartupLink() const {
    return std::make_unique<CommunicationCtrl>(kStartupLinkId, kStartupLinkPort);
}

void EngineLinks::ReleaseFinished() {
    kept_.ReleaseFinished();
    SendWaiting();
}

void EngineLinks::SendRecovered(std::vector<UploadStep> steps) {
    if (stopping_) {
        // Taken over while the stop delivers: their records wait on disk.
        LogInfo("Stopping: " + std::to_string(steps.size()) +
                " result(s) kept from an earlier run stay on disk for the next start");
        return;
    }
    for (UploadStep& step : steps) {
        if (!ServerConfigured(step.Server)) {
            // Not dropped, not tried: its record stays as it is, for a start
            // where that server is set, and holds up no other result.
            LogWarning("Result of " + step.What + " kept from an earlier run is for the second server, which is not "
                       "set up: left on disk for a start where it is (" + step.RecordName + ")");
            continue;
        }
        waiting_.push_back(std::move(step));
    }
    SendWaiting();
}

void EngineLinks::SendWaiting() {
    // Oldest first; a result whose machine and port have no link and no room
    // for one waits, and so do the later ones of that machine and port,
    // which find no link either: each machine's results keep their order.
    for (auto step = waiting_.begin(); step != waiting_.end();) {
        const std::wstring machine = Utf8ToWide(step->Machine);
        // The port by its adapter's USB interface and place, whatever name it has now.
        const PortIdentity port{step->Port, step->PortDevice};
        CommunicationCtrl* link = kept_.FindLink(machine, port);
        if (link == nullptr && kept_.RecoveringCount() < MAX_RECOVERING_LINKS) {
            auto made = std::make_unique<CommunicationCtrl>(machine, step->Port);
            made->SetPort(port);
            made->SetResultSpool(spool_.get());
            link = made.get();
            kept_.Hold(std::move(made), link, true);
        }
        if (link == nullptr) {
            ++step;
            continue;
        }
        link->AdoptKeptUpload(std::move(*step));
        step = waiting_.erase(step);
    }
}

void EngineLinks::Shutdown(std::chrono::steady_clock::time_point deadline) {
    // Nothing new starts from here on.
    stopping_ = true;
    check_.reset();
    if (!waiting_.empty()) {
        LogInfo("Stopping: " + std::to_string(waiting_.size()) +
                " result(s) kept from an earlier run not sent yet stay on disk for the next start");
        waiting_.clear();
    }
    const auto waitsEnd = deadline - STOP_ABORT_RESERVE;
    // Results of closed ports still on their way to the server (all ports are
    // closed by now, so every link with a result is a kept one).
    kept_.DeliverBefore(waitsEnd);
    // Their last events (an exercise ended) are queued as they go; an
    // exchange still running is aborted.
    kept_.ReleaseAll();

    // The second server's background tries, when the start-up left it out.
    SecondServerRetry::End();
    // Then the equipment events still queued (with those last ones).
    EquipmentEventCtrl::DeliverAndDestroyInstance(waitsEnd);
}
