// The background tries of the second server's start-up chain (see
// SecondServerRetry in Ccommunicationctrl.h): a short outage of the second
// server at start-up must not leave its members refused for the whole run.
#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/CcommunicationctrlShared.h"

#include <optional>
#include <string>

#include "platform/log/Log.h"

using namespace server_link;

namespace {

// The start-up link's id and port, which the background link shares.
constexpr const wchar_t* kStartupLinkId = L"1";
constexpr const char* kStartupLinkPort = "0";
// The one step the background tries' pauses are kept for.
constexpr std::string_view kStep = "second server start-up";

SecondServerRetry* current = nullptr;
SecondServerRetry::Policy policy;

}  // namespace

void SecondServerRetry::Begin(const std::string& failureKind)
{
    if (current != nullptr)
        return;
    current = new SecondServerRetry();
    current->ScheduleNext(current->backoff_.Failed(kStep, failureKind));
}

void SecondServerRetry::End()
{
    delete current;
    current = nullptr;
}

bool SecondServerRetry::Running()
{
    return current != nullptr;
}

void SecondServerRetry::SetPolicy(const Policy& newPolicy)
{
    policy = newPolicy;
}

SecondServerRetry::SecondServerRetry() : backoff_({policy.FirstPauseMs, policy.LongestPauseMs})
{
    timerWindow_ = AllocateHWnd([this](const WindowMessage& message) { OnTimer(message); });
    timer_ = std::make_unique<RetryTimerThread>(timerWindow_, WM_COMM_RETRY, "second server retry");
    timer_->Start();
}

SecondServerRetry::~SecondServerRetry()
{
    timer_.reset();
    link_.reset();  // releases linkOwner_
    DeallocateHWnd(linkOwner_);
    DeallocateHWnd(timerWindow_);
}

void SecondServerRetry::ScheduleNext(std::uint32_t pauseMs)
{
    LogInfo("Second server: next try in " + PauseText(pauseMs));
    timer_->WakeIn(pauseMs);
}

void SecondServerRetry::OnTimer(const WindowMessage& message)
{
    if (message.Msg != WM_COMM_RETRY || link_)
        return;
    // A link of its own, made now: it reads the settings as they are.
    linkOwner_ = AllocateHWnd([this](const WindowMessage& result) { OnResult(result); });
    link_ = std::make_unique<CommunicationCtrl>(kStartupLinkId, kStartupLinkPort);
    link_->SetOwnerWindow(linkOwner_);
    link_->LoadSecondServerInBackground();
}

void SecondServerRetry::OnResult(const WindowMessage& message)
{
    if (message.Msg != WM_COMM_RESULT)
        return;
    if (message.WParam == COMM_START_DONE) {
        // Loaded, or it refused its record (and stays dropped): the link has
        // said which. Releases this window from inside its own handler.
        End();
        return;
    }
    if (message.WParam == COMM_FAILED) {
        ++failures_;
        // Failing as before, the pause doubles and the line is a repeat;
        // failing otherwise, the pause starts again from the first.
        const std::string kind = link_->LastStartupFailureKind();
        const std::string why = link_->StartupWaiting().Why;
        const std::uint32_t pause = backoff_.Failed(kStep, kind);
        link_.reset();  // releases linkOwner_, whose handler this is
        linkOwner_ = NullWindow;
        if (const std::optional<std::string> line =
                failureLog_.Failed(kind, "Second server: background try " + std::to_string(failures_) + " failed" +
                                             (why.empty() ? std::string() : ": " + why),
                                   RepeatedFailureLog::Clock::now()))
            LogWarning(*line);
        ScheduleNext(pause);
    }
}
