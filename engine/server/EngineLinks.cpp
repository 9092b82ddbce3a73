// The server links of a front end (see the header).
#include "engine/server/EngineLinks.h"

#include "engine/server/Ceventctrl.h"

namespace {

// The start-up link's id and port name.
constexpr const wchar_t* kStartupLinkId = L"1";
constexpr const char* kStartupLinkPort = "0";

}  // namespace

EngineLinks::EngineLinks() : portLinks_(serverLinks_, kept_) {}

EngineLinks::~EngineLinks() { kept_.ReleaseAll(); }

std::unique_ptr<CommunicationCtrl> EngineLinks::MakeStartupLink() const {
    return std::make_unique<CommunicationCtrl>(kStartupLinkId, kStartupLinkPort);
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
