// The desktop tests' stand-ins and fixture (see the header).
#include "tests/desktop/DesktopTestSupport.h"

#include <QPushButton>
#include <QTextBlock>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/devices/Devices.h"
#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/Ceventctrl.h"
#include "engine/settings_model/Globals.h"
#include "platform/messages/Messages.h"

namespace desktoptest {

// Converts through QString, which gives UTF-8 bytes.
std::string WideText(const std::wstring& text) { return QString::fromStdWString(text).toStdString(); }

bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return ProcessMessagesUntil(condition, limit);
}

// Gives one entry per text block of the memo.
std::vector<std::wstring> Lines(const QPlainTextEdit* memo) {
    std::vector<std::wstring> lines;
    const QTextDocument* document = memo->document();
    // A document always has at least one block, so an empty memo would otherwise read as one empty
    // line.
    if (document->isEmpty()) {
        return lines;
    }
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        lines.push_back(block.text().toStdWString());
    }
    return lines;
}

bool HasLine(const QPlainTextEdit* memo, const std::wstring& line) { return CountLines(memo, line) > 0; }

// Counts only whole lines that match exactly.
std::size_t CountLines(const QPlainTextEdit* memo, const std::wstring& line) {
    const std::vector<std::wstring> lines = Lines(memo);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Counts the .lock files in the kept-results folder. An iteration error, such as a missing folder,
// is held in the error code and yields 0 instead of throwing.
std::size_t KeptLockCount() {
    std::size_t locks = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(ResultSpool::FolderBesideSettings(), error)) {
        locks += entry.path().extension() == ".lock" ? 1 : 0;
    }
    return locks;
}

// Builds a spool on the kept-results folder with an upload step that does nothing, and a link
// factory on that spool. It then polls every 5 ms, up to kDeadline, until a lock file shows up.
StandInService::StandInService()
    : spool_(std::make_unique<ResultSpool>(KeptResultsPlace(ResultSpool::FolderBesideSettings()),
                                           [](std::vector<UploadStep>) {})),
      links_(std::make_unique<CommunicationLinkFactory>(spool_.get())) {
    // As a service that has run for a while: its lock is in the folder
    // before the window looks.
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (KeptLockCount() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE(KeptLockCount(), 0u) << "the stand-in service took no lock";
}

StandInService::~StandInService() { Stop(); }

// Each lock stays held until LetThePortsGo. The test fails here if the port could not be taken.
void StandInService::HoldPort(const std::string& path) {
    ports_.push_back(std::make_unique<ForeignPortLock>(path));
    ASSERT_TRUE(ports_.back()->Held()) << path;
}

void StandInService::LetThePortsGo() { ports_.clear(); }

void StandInService::Acknowledge(const std::string& frame, const std::string& port) {
    ASSERT_TRUE(spool_);
    MachineFrame result{frame, 2};
    // The call fails the test if the frame was already acknowledged; a fresh acknowledgement must
    // fill kept_record.
    ASSERT_TRUE(links_->KeepAcknowledged(result, PortIdentity{port, UsbPortOf(port)})) << "acknowledged before";
    ASSERT_FALSE(result.kept_record.empty());
}

void StandInService::AcceptLogin(const std::string& frame, const std::string& port) {
    ASSERT_TRUE(spool_);
    links_->LoginAccepted(MachineFrame{frame, 2}, PortIdentity{port, UsbPortOf(port)});
}

// Ports are freed first, and the factory is deleted before the spool because the factory holds the
// spool's raw pointer.
void StandInService::Stop() {
    LetThePortsGo();
    links_.reset();
    spool_.reset();
}

void FormFixture::SetUp() {
    ResetGlobalsForTest();
    tree_.UseAsSystemTree();
    // Each test starts with no server address set.
    WriteSettings({{"Address", ""}, {"Greeting", "Hi"}});
}

void FormFixture::TearDown() {
    // The form goes first, before the retry timer, the event singleton and the globals it may
    // still use are reset.
    form_.reset();
    SecondServerRetry::End();
    EquipmentEventCtrl::DestroyInstance();
    ResetGlobalsForTest();
}

TForm2& FormFixture::MakeForm() {
    options_.Service = service_;
    options_.Messages = notifier_;
    options_.Devices = DeviceNotifierOptionsFromEnvironment();
    options_.Devices.SettleDelay = settleDelay_;
    // CloseForm waits on this flag.
    options_.Closed = [this] { closed_ = true; };
    form_ = std::make_unique<TForm2>(options_);
    return *form_;
}

void FormFixture::CloseForm() {
    // Clicking Button16 only starts the close; the loop must run until the Closed callback fires.
    form_->Button16->click();
    ASSERT_TRUE(RunUntil([&] { return closed_; })) << "the close did not end";
}

void FormFixture::ProcessFor(std::chrono::milliseconds duration) { ProcessMessagesFor(duration); }

}  // namespace desktoptest
