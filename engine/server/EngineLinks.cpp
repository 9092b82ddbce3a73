// The server links of a front end (see the header).
#include "engine/server/EngineLinks.h"

#include <map>
#include <string>
#include <utility>

#include "engine/server/Ceventctrl.h"
#include "platform/text/Text.h"

namespace {

// The start-up link's id and port name.
constexpr const wchar_t* kStartupLinkId = L"1";
constexpr const char* kStartupLinkPort = "0";

}  // namespace

EngineLinks::EngineLinks(std::filesystem::path keptResults)
    : spool_(std::make_unique<ResultSpool>(std::move(keptResults),
                                           [this](std::vector<UploadStep> steps) { SendRecovered(std::move(steps)); })),
      serverLinks_(spool_.get()),
      portLinks_(serverLinks_, kept_) {}

EngineLinks::~EngineLinks() { kept_.ReleaseAll(); }

std::unique_ptr<CommunicationCtrl> EngineLinks::MakeStartupLink() const {
    return std::make_unique<CommunicationCtrl>(kStartupLinkId, kStartupLinkPort);
}

void EngineLinks::SendRecovered(std::vector<UploadStep> steps) {
    // Oldest first; each machine's results stay in their order on its link.
    std::map<std::pair<std::string, std::string>, std::unique_ptr<CommunicationCtrl>> links;
    for (UploadStep& step : steps) {
        std::unique_ptr<CommunicationCtrl>& link = links[{step.Machine, step.Port}];
        if (!link) {
            link = std::make_unique<CommunicationCtrl>(Utf8ToWide(step.Machine), step.Port);
            link->SetResultSpool(spool_.get());
        }
        link->AdoptKeptUpload(std::move(step));
    }
    for (auto& [where, link] : links) {
        CommunicationCtrl* server = link.get();
        kept_.Hold(std::move(link), server);
    }
}

void EngineLinks::Shutdown(std::chrono::steady_clock::time_point deadline) {
    // Results of closed ports still on their way to the server (all ports are
    // closed by now, so every link with a result is a kept one).
    kept_.DeliverBefore(deadline);
    // Their last events (an exercise ended) are queued as they go.
    kept_.ReleaseAll();

    // The second server's background tries, when the start-up left it out.
    SecondServerRetry::End();
    // Then the equipment events still queued (with those last ones).
    EquipmentEventCtrl::DeliverAndDestroyInstance(deadline);
}
