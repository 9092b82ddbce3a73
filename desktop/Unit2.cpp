// The window's construction, its signals and its handlers (the engine owner's
// part is in Unit2Engine.cpp).
#include "desktop/Unit2.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTimer>

#include "desktop/LogFiles.h"
#include "desktop/SettingsSave.h"
#include "engine/server/Ccommunicationctrl.h"
#include "engine/settings_model/Settings.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"

TForm2* Form2 = nullptr;

// A memo's queue holds no line the memo would drop at once.
static_assert(kMaxQueuedDebugLines == static_cast<std::size_t>(kMemoLineLimit));

namespace {

constexpr const char* kVersionKey = "FileVersion";

QString ToQ(const std::wstring& text) { return QString::fromStdWString(text); }
std::wstring FromQ(const QString& text) { return text.toStdWString(); }

// A memo's lines as "Save log" writes them.
std::vector<std::wstring> MemoLines(const QPlainTextEdit* memo) {
    std::vector<std::wstring> lines;
    const QTextDocument* document = memo->document();
    if (document->isEmpty() && !memo->property("startsWithEmptyLine").toBool()) {
        return lines;
    }
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        lines.push_back(FromQ(block.text()));
    }
    return lines;
}

// Whether a memo follows its newest line: true while its view is at the end
// (however it got there), false while the user reads further up.
constexpr const char* kFollowing = "followsNewestLine";
// Set while the window itself moves a memo, so that only a person's scroll
// changes kFollowing.
constexpr const char* kMoving = "movedByWindow";

// Shows a memo's newest line now, and when it is next shown: a hidden memo's
// scroll range is not kept up, and on showing Qt scrolls to the cursor.
void ShowNewestLine(QPlainTextEdit* memo) {
    memo->setProperty(kMoving, true);
    QTextCursor cursor = memo->textCursor();
    cursor.movePosition(QTextCursor::End);
    cursor.movePosition(QTextCursor::StartOfBlock);
    memo->setTextCursor(cursor);
    QScrollBar* down = memo->verticalScrollBar();
    down->setValue(down->maximum());
    memo->setProperty(kMoving, false);
}

constexpr const char* kFollower = "memoFollower";

// Whether the memo's view is at its newest line now. Qt moves the bar
// without a signal when the cursor takes the view there (Ctrl+End, End,
// Page Down), so the bar's signals alone cannot tell.
// Ctrl+End leaves the newest line at the bottom of the view, which may be
// short of the bar's end: a view showing the newest line is at the end.
bool ViewAtEnd(const QPlainTextEdit* memo) {
    const QScrollBar* down = memo->verticalScrollBar();
    if (down->value() >= down->maximum()) {
        return true;
    }
    QTextCursor newest(memo->document());
    newest.movePosition(QTextCursor::End);
    const QRect line = memo->cursorRect(newest);
    return line.top() >= 0 && line.bottom() <= memo->viewport()->height();
}

// The object the following hangs on; the window deletes it before its
// memos, whose documents change the range as they go. A memo being hidden
// (its page left) keeps whether its view was at the end then.
class MemoFollower : public QObject {
public:
    explicit MemoFollower(QPlainTextEdit* memo) : QObject(memo), memo_(memo) {
        setObjectName(QString::fromLatin1(kFollower));
        memo->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Qt has marked the memo hidden by now, but its view is still the
        // one the user last saw.
        if (watched == memo_ && event->type() == QEvent::Hide) {
            memo_->setProperty(kFollowing, ViewAtEnd(memo_));
        }
        return false;
    }

private:
    QPlainTextEdit* memo_;
};

void FollowNewestLines(QPlainTextEdit* memo) {
    memo->setProperty(kFollowing, true);
    auto* follower = new MemoFollower(memo);
    QScrollBar* down = memo->verticalScrollBar();
    QObject::connect(down, &QScrollBar::valueChanged, follower, [memo, down](int value) {
        // While the memo is hidden, only Qt moves its bar.
        if (memo->isVisible() && !memo->property(kMoving).toBool()) {
            memo->setProperty(kFollowing, value >= down->maximum());
        }
    });
    // The range catches up when a hidden memo is shown, or grows by a line.
    // Only the bar moves here: the range may change inside a change of the
    // document, where its cursor must not be touched.
    QObject::connect(down, &QScrollBar::rangeChanged, follower, [memo, down](int, int maximum) {
        if (memo->property(kFollowing).toBool()) {
            memo->setProperty(kMoving, true);
            down->setValue(maximum);
            memo->setProperty(kMoving, false);
        }
    });
}

// Appends a line as a new last line; a memo that holds no line at all gets
// it as its first. A memo follows the new line unless the user has scrolled
// away from the end; none scrolls sideways.
void AppendMemoLine(QPlainTextEdit* memo, const QString& line) {
    QScrollBar* sideways = memo->horizontalScrollBar();
    const int column = sideways->value();
    if (memo->isVisible()) {
        // However the view got where it is: a memo at its end follows.
        memo->setProperty(kFollowing, ViewAtEnd(memo));
    }
    memo->setProperty(kMoving, true);
    if (memo->property("startsWithEmptyLine").toBool()) {
        // The memo's one empty line stays as its first.
        memo->setProperty("startsWithEmptyLine", false);
        memo->setPlainText(QStringLiteral("\n") + line);
    } else {
        memo->appendPlainText(line);
    }
    memo->setProperty(kMoving, false);
    if (memo->property(kFollowing).toBool()) {
        ShowNewestLine(memo);
    } else if (!memo->isVisible()) {
        // On showing, Qt scrolls to the cursor: keep it at the line read.
        memo->setTextCursor(memo->cursorForPosition(QPoint(0, 0)));
    }
    sideways->setValue(column);
}

}  // namespace

TForm2::TForm2(TForm2Options options) : Options(std::move(options)) {
    if (!Options.Service) {
        Options.Service = std::make_shared<BusServiceControl>();
    }
    if (!Options.Messages) {
        Options.Messages = std::make_shared<MessageBoxNotifier>(this);
    }
    if (!Options.Closed) {
        Options.Closed = [] { QuitMainLoop(); };
    }
    Form2 = this;
    BuildControls();
    WireSignals();
    SetCaption();
    DebugLines = DebugLineQueue::Create([this](DebugTarget target, const std::wstring& text) { Deliver(target, text); });
    DebugLines->InstallEngineSinks();
    LoadPage();
    // A file that holds passwords may belong to root: the page then shows
    // blanks, which must never be saved over the values they stand for.
    const std::filesystem::path settings = SettingsFilePath();
    if (const std::optional<std::filesystem::path> link = DanglingSettingsLink()) {
        LogWarning("the settings file " + link->string() + " is a link to " + WriteTarget(*link).string() +
                   ", which does not exist");
        UnreadableSettings = *link;
        Show(DanglingLinkAtStartMessage(*link));
    } else if (const std::optional<std::wstring> reason = UnreadableReason(settings)) {
        LogWarning("cannot read the settings file " + settings.string() + ": " + WideToUtf8(*reason));
        UnreadableSettings = settings;
        Show(UnreadableAtStartMessage(settings, *reason));
    }
    StartEngine();
}

TForm2::~TForm2() {
    // Without a close (a test, an exception) the engine still goes, but
    // without the close's event and service start.
    DeviceWatch.reset();
    Power.reset();
    DeallocateHWnd(DeviceWindow);
    SerialPortOwner::RemoveAllPorts();
    StartupSession.reset();
    DebugLines->Close();
    for (QPlainTextEdit* memo : {Memo1, Memo2, Memo3, Memo4, Memo6}) {
        delete memo->findChild<QObject*>(QString::fromLatin1(kFollower), Qt::FindDirectChildrenOnly);
    }
    if (Form2 == this) {
        Form2 = nullptr;
    }
}

void TForm2::WireSignals() {
    connect(btnSave, &QPushButton::clicked, this, [this] { btnSaveClick(); });
    connect(Button16, &QPushButton::clicked, this, [this] { Button16Click(); });
    connect(Button19, &QPushButton::clicked, this, [this] { Button19Click(); });
    connect(Button6, &QPushButton::clicked, this, [this] { Button6Click(); });
    connect(Button11, &QPushButton::clicked, this, [this] { Button11Click(); });
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
    for (QPlainTextEdit* memo : {Memo1, Memo2, Memo3, Memo4, Memo6}) {
        FollowNewestLines(memo);
    }
    // Button15 ("Refresh") has no handler.
    connect(TimerTryWebConnect, &QTimer::timeout, this, [this] { TimerTryWebConnectTimer(); });
}

void TForm2::SetCaption() {
    setWindowTitle(QString::fromUtf8(std::string(kCaptionText) + GetVersionValue(kVersionKey)));
}

std::string TForm2::GetVersionValue(const std::string& key) { return key == kVersionKey ? KELVO_VERSION : ""; }

// ------------------------------------------------------------ Settings page

void TForm2::LoadPage() {
    ::LoadSettings([this](const SettingsPageValues& values) { ShowPageValues(values); });
}

void TForm2::ShowPageValues(const SettingsPageValues& values) {
    editServerAddress->setText(ToQ(values.Address));
    EditUsername->setText(ToQ(values.AuthUsername));
    EditPassword->setText(ToQ(values.AuthPassword));
    EditHi->setText(ToQ(values.Greeting));
    // A missing or empty key means the loader's speed: the page shows the
    // speed in use, so a Save writes what the machines already run at.
    txtBaud->setText(values.Baud.empty() ? QString::number(kDefaultBaud) : ToQ(values.Baud));
    EditSecondServerAddress->setText(ToQ(values.SecondaryAddress));
    EditSecondaryUsername->setText(ToQ(values.SecondaryUsername));
    EditSecondaryPassword->setText(ToQ(values.SecondaryPassword));
    chkBoxZephraPort->setChecked(values.UseZephraBoxPorts);
    txtMaxDatapoints->setText(ToQ(values.MaxDatapoints));
    txtPing->setText(ToQ(values.PingIntervall));
    chkBoxSendLogs->setChecked(values.SendLogs);
    chkBoxZephraPanelPort->setChecked(values.UseZephraPanelPort);
}

SettingsPageValues TForm2::PageValues() const {
    SettingsPageValues values;
    values.Address = FromQ(editServerAddress->text());
    values.AuthUsername = FromQ(EditUsername->text());
    values.AuthPassword = FromQ(EditPassword->text());
    values.Greeting = FromQ(EditHi->text());
    values.Baud = FromQ(txtBaud->text());
    values.SecondaryAddress = FromQ(EditSecondServerAddress->text());
    values.SecondaryUsername = FromQ(EditSecondaryUsername->text());
    values.SecondaryPassword = FromQ(EditSecondaryPassword->text());
    values.UseZephraBoxPorts = chkBoxZephraPort->isChecked();
    values.MaxDatapoints = FromQ(txtMaxDatapoints->text());
    values.PingIntervall = FromQ(txtPing->text());
    values.SendLogs = chkBoxSendLogs->isChecked();
    values.UseZephraPanelPort = chkBoxZephraPanelPort->isChecked();
    return values;
}

bool TForm2::SaveSettings(std::wstring* note) {
    const SettingsPageValues values = PageValues();
    std::wstring error;
    std::wstring saved;
    const std::optional<SavedNumbers> numbers = CheckPage(values, error);
    if (numbers && UnreadableSettings) {
        error = NotSavedSinceStartMessage(*UnreadableSettings);
    }
    if (!numbers || UnreadableSettings || !WriteSettingsPage(SettingsFilePath(), values, *numbers, error, saved)) {
        Show(error);
        return false;
    }
    if (note) *note = saved;
    return true;
}

void TForm2::btnSaveClick() {
    // A failed save keeps what was typed: the page is read back only after
    // the file took it.
    std::wstring note;
    if (!SaveSettings(&note)) {
        return;
    }
    LoadPage();
    Show(note.empty() ? std::wstring(L"Settings saved!") : L"Settings saved!\n" + note);
}

void TForm2::Button19Click() {
    // What a missing key means to the loader.
    EditHi->setText(QString::fromStdWString(kDefaultGreeting));
    txtBaud->setText(QString::number(kDefaultBaud));
}

void TForm2::Button16Click() { close(); }

void TForm2::Button6Click() { RequestIdentificationOfAllPorts(); }

void TForm2::Button11Click() {
    FlushDebugLines();
    const std::vector<std::wstring> failures = SaveLogFiles({
        {kSerialPortLogFile, MemoLines(Memo1)},
        {kServerDataLogFile, MemoLines(Memo2)},
        {kFoundPortsLogFile, MemoLines(Memo3)},
        {kFoundMachinesLogFile, MemoLines(Memo4)},
    });
    if (failures.empty()) {
        return;
    }
    std::wstring text;
    for (const std::wstring& failure : failures) {
        LogWarning(WideToUtf8(failure));
        text += (text.empty() ? L"" : L"\n") + failure;
    }
    Show(text);
}

// ------------------------------------------------------------ debug lines

void TForm2::AddLine(DebugTarget target, const std::wstring& text) { DebugLines->Push(target, text); }

void TForm2::FlushDebugLines() { DebugLines->Drain(); }

void TForm2::Deliver(DebugTarget target, const std::wstring& text) {
    switch (target) {
    case DebugTarget::Memo1:
        AppendMemoLine(Memo1, ToQ(text));
        break;
    case DebugTarget::Memo2:
        AppendMemoLine(Memo2, ToQ(text));
        break;
    case DebugTarget::Memo3:
        AppendMemoLine(Memo3, ToQ(text));
        break;
    case DebugTarget::Memo4:
        AppendMemoLine(Memo4, ToQ(text));
        break;
    case DebugTarget::Memo6:
        AppendMemoLine(Memo6, ToQ(text));
        break;
    case DebugTarget::Edit1:
        Edit1->setText(ToQ(text));
        break;
    case DebugTarget::Edit2:
        Edit2->setText(ToQ(text));
        break;
    }
}

void TForm2::Show(const std::wstring& text, std::function<void()> dismissed) {
    Options.Messages->Show(text, std::move(dismissed));
}

// ---------------------------------------------------------- window messages

void TForm2::Dispatch(const WindowMessage& message) {
    if (message.Msg == WM_POWERBROADCAST) {
        OnPowerBroadcast(message.WParam);
    } else if (message.Msg == WM_DEVICECHANGE) {
        OnDeviceChange(message.WParam);
    }
}

void TForm2::OnPowerBroadcast(WPARAM event) {
    switch (event) {
    case PBT_APMSUSPEND:
        AddLine(DebugTarget::Memo3, L"System going to suspend power!");
        break;
    case PBT_APMRESUMEAUTOMATIC:
        AddLine(DebugTarget::Memo3, L"System is resuming automatically!");
        break;
    case PBT_APMRESUMESUSPEND:
        AddLine(DebugTarget::Memo3, L"System is resuming from suspend!");
        break;
    default:
        break;
    }
}

void TForm2::OnPrepareForSleep(bool start) {
    // logind says only that the system has woken, not whether a person woke
    // it: that is the automatic resume, the one every wake-up gives.
    OnPowerBroadcast(start ? PBT_APMSUSPEND : PBT_APMRESUMEAUTOMATIC);
}

void TForm2::ShowWaitingForService() {
    // The manager's answer may take minutes (a password prompt, a manager
    // that does not answer): the window stays until then, saying why, and
    // takes no more input.
    PageCtrl->setEnabled(false);
    Label15->setText(QString::fromLatin1(kWaitingForServiceText));
    setCursor(Qt::WaitCursor);
}

void TForm2::closeEvent(QCloseEvent* event) {
    if (CloseFinished_) {
        event->accept();
        return;
    }
    // The close runs on through the event loop (the service's answer, the
    // engine's last deliveries); the window goes when it has ended.
    event->ignore();
    FormClose();
}
