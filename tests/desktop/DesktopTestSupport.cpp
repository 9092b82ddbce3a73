// The desktop tests' stand-ins and fixture (see the header).
#include "tests/desktop/DesktopTestSupport.h"

#include <QPushButton>
#include <QTextBlock>

#include <algorithm>

#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/Ceventctrl.h"
#include "engine/settings_model/Globals.h"
#include "platform/messages/Messages.h"

namespace desktoptest {

std::string WideText(const std::wstring& text) { return QString::fromStdWString(text).toStdString(); }

bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return ProcessMessagesUntil(condition, limit);
}

std::vector<std::wstring> Lines(const QPlainTextEdit* memo) {
    std::vector<std::wstring> lines;
    const QTextDocument* document = memo->document();
    if (document->isEmpty()) {
        return lines;
    }
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        lines.push_back(block.text().toStdWString());
    }
    return lines;
}

bool HasLine(const QPlainTextEdit* memo, const std::wstring& line) { return CountLines(memo, line) > 0; }

std::size_t CountLines(const QPlainTextEdit* memo, const std::wstring& line) {
    const std::vector<std::wstring> lines = Lines(memo);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

void FormFixture::SetUp() {
    ResetGlobalsForTest();
    tree_.UseAsSystemTree();
    WriteSettings({{"Address", ""}, {"Greeting", "Hi"}});
}

void FormFixture::TearDown() {
    form_.reset();
    SecondServerRetry::End();
    EquipmentEventCtrl::DestroyInstance();
    ResetGlobalsForTest();
}

TForm2& FormFixture::MakeForm() {
    options_.Service = service_;
    options_.Messages = notifier_;
    options_.Devices = DeviceNotifierOptionsFromEnvironment();
    options_.Devices.SettleDelay = 50ms;
    options_.Closed = [this] { closed_ = true; };
    form_ = std::make_unique<TForm2>(options_);
    return *form_;
}

void FormFixture::CloseForm() {
    form_->Button16->click();
    ASSERT_TRUE(RunUntil([&] { return closed_; })) << "the close did not end";
}

void FormFixture::ProcessFor(std::chrono::milliseconds duration) { ProcessMessagesFor(duration); }

}  // namespace desktoptest
