// The built service program end to end when a network's login page or a web
// server stands where the gym server was: one step of a card login answered
// 200 with a page that is no JSON. The journal's line names the step, the
// card by its last two characters and the setting to check; the next login,
// answered as usual, gets its reply byte for byte.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/service/ServiceTestSupport.h"
#include "tests/service/endtoend/ServiceChildTest.h"
#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"
#include "tests/support/serial/FakeDeviceTree.h"
#include "tests/support/serial/PseudoTerminal.h"

namespace {

using namespace servicetest;
using namespace std::chrono_literals;
using machine::MachineLine;

constexpr const char* kPassword = "portal-Secret-pw";

// A network's login page, as a captive portal answers any request.
const char* const kPortalPage =
    "<!DOCTYPE html><html><head><title>Guest Wi-Fi</title></head><body><form action=\"/login\">"
    "Accept the terms</form></body></html>";

class LoginPageEndToEnd : public ServiceRunTest {
protected:
    LoginPageEndToEnd() : ServiceRunTest(kPassword) {}

    void StartWithMachine() {
        tree_.Plug(FakeAdapter::Ftdi("ttyUSB0"), pty_.SlavePath());
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(line_.WaitForLine(machine::kIdentificationRequest, Deadline)) << child_->Err();
        ASSERT_TRUE(line_.Send(anna_.IdentificationReply));
    }

    // The journal's warning lines that hold the text.
    std::vector<std::string> WarningsHolding(const std::string& text) const {
        std::vector<std::string> found;
        const std::string err = child_->Err();
        std::size_t from = 0;
        while (from < err.size()) {
            const std::size_t end = std::min(err.find('\n', from), err.size());
            const std::string line = err.substr(from, end - from);
            if (line.rfind("warning:", 0) == 0 && line.find(text) != std::string::npos) found.push_back(line);
            from = end + 1;
        }
        return found;
    }

    PseudoTerminal pty_;
    MachineLine line_{pty_, machine::Polling()};
    const gym::Member member_;
    const machine::BikeExchange& anna_ = machine::kAnnaProtocol2;
};

struct PageStep {
    const char* name;
    std::string target;   // the step's GET
    std::string step;     // as the journal names it
    std::string body;     // its 200 answer
};

std::vector<PageStep> PageSteps() {
    const gym::Member anna;
    return {
        {"MemberPortal", gym::UserTarget(anna), "member answer", kPortalPage},
        {"MemberText", gym::UserTarget(anna), "member answer", "Service temporarily moved; try later"},
        {"ProgrammePortal", gym::TrainingsTarget(anna), "programme answer", kPortalPage},
        {"LastVisitPortal", gym::LastVisitTarget(anna), "last-visit answer", kPortalPage},
    };
}

class PageAtALoginStep : public LoginPageEndToEnd, public testing::WithParamInterface<std::size_t> {};

TEST_P(PageAtALoginStep, IsNamedWithTheSettingToCheckAndTheNextLoginIsAnswered) {
    const PageStep step = PageSteps()[GetParam()];
    gym::ServeLogin(server_, member_, false);
    gym::ServeNewVisits(server_, {member_});
    CannedAnswer page(200, step.body);
    page.ContentType = "text/html";
    // The page once, then the step's usual answer.
    std::vector<CannedAnswer> answers{page};
    if (step.target == gym::UserTarget(member_)) {
        answers.emplace_back(200, "[" + gym::MemberObject(member_) + "]");
    } else if (step.target == gym::TrainingsTarget(member_)) {
        answers.emplace_back(200, gym::TrainingsAnswer());
    } else {
        answers.emplace_back(200, "[]");
    }
    server_.SetAnswers("GET", step.target, answers);
    ASSERT_NO_FATAL_FAILURE(StartWithMachine());

    ASSERT_TRUE(line_.Send(anna_.Login));
    ASSERT_TRUE(WaitUntil([&] { return !WarningsHolding(step.step).empty(); })) << child_->Err();
    const std::vector<std::string> lines = WarningsHolding(step.step);
    ASSERT_EQ(lines.size(), 1u) << child_->Err();
    EXPECT_NE(lines.front().find("check Address"), std::string::npos) << lines.front();
    EXPECT_EQ(child_->Err().find(member_.Card), std::string::npos) << child_->Err();
    EXPECT_EQ(child_->Err().find(kPassword), std::string::npos) << child_->Err();

    // Anna taps again (the port takes the same login again after 4 s).
    line_.Clear();
    bool answered = false;
    for (int attempt = 0; attempt < 8 && !answered; ++attempt) {
        ASSERT_TRUE(line_.Send(anna_.Login));
        answered = line_.WaitForLine(anna_.Reply, 6s);
    }
    EXPECT_TRUE(answered) << ::testing::PrintToString(line_.Lines()) << child_->Err();
    for (const std::string& sent : line_.Lines()) {
        if (sent.size() > 3 && sent[3] == 'P') {
            EXPECT_EQ(sent, anna_.Reply);
        }
    }
    Stop();
}

std::string PageStepName(const testing::TestParamInfo<std::size_t>& info) {
    return PageSteps()[info.param].name;
}

INSTANTIATE_TEST_SUITE_P(EachStep, PageAtALoginStep, testing::Range<std::size_t>(0, 4), PageStepName);

}  // namespace
