// The window's controls and their layout: every control with its designer
// name as object name, its caption and the properties that matter. Nothing
// here reacts to anything; Unit2.cpp wires the signals.
#include <QCheckBox>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <initializer_list>
#include <utility>

#include "desktop/Unit2.h"

namespace {

// Opening size of the window's client area in pixels. BuildControls shrinks it to the screen's
// available area one dimension at a time, so an available area of 1024×768 gives 1024×689.
constexpr int kClientWidth = 1104;
constexpr int kClientHeight = 689;
// The title label's height is fixed at this band, and its 40 px font is drawn inside it.
constexpr int kTitleBandHeight = 64;
constexpr int kTitleFontPixels = 40;
constexpr int kFormFontPixels = 11;
// Minimum widths of the left and middle Settings columns. The right column has no minimum and
// takes whatever width is left.
constexpr int kServerColumnWidth = 360;
constexpr int kPortColumnWidth = 410;
// kNarrowEditWidth is the fixed width of short number fields and the two Debug counts. kEditWidth
// is the minimum width of text fields, which may grow 60 px past it, so between 220 and 280.
constexpr int kNarrowEditWidth = 50;
constexpr int kEditWidth = 220;

// The secure web scheme the addresses go with; the host is typed without it.
constexpr const char* kSchemePrefix = "https://";

// Gives creation and naming one expression and returns the pointer with its own type, so the
// caller can assign it to a typed member without a cast.
template <typename Control>
Control* Named(Control* control, const char* name) {
    control->setObjectName(QString::fromLatin1(name));
    return control;
}

// The parent takes ownership through Qt's parent-child tree, so nothing here deletes a control.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text) {
    return Named(new QLabel(text, parent), name);
}

// Text fields keep between 220 and 280 px, so the fields of a column line up and never spread over
// the whole row.
QLineEdit* MakeEdit(QWidget* parent, const char* name, const QString& text = {}) {
    auto* edit = Named(new QLineEdit(text, parent), name);
    edit->setMinimumWidth(kEditWidth);
    edit->setMaximumWidth(kEditWidth + 60);
    return edit;
}

// Same width limits as MakeEdit, but the field shows echo characters instead of what is typed.
QLineEdit* MakePasswordEdit(QWidget* parent, const char* name) {
    QLineEdit* edit = MakeEdit(parent, name);
    edit->setEchoMode(QLineEdit::Password);
    return edit;
}

// NumbersOnly: digits only.
QLineEdit* MakeNumberEdit(QWidget* parent, const char* name, const QString& text, bool narrow) {
    // The validator is parented to the edit, so it is deleted with it. "[0-9]*" also matches the
    // empty string, so a field can be cleared. The digit count is not bounded here. A narrow field
    // is fixed at 50 px; a wide one is at least 110 px (220 / 2) and may grow.
    auto* edit = Named(new QLineEdit(text, parent), name);
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    if (narrow) {
        edit->setFixedWidth(kNarrowEditWidth);
    } else {
        edit->setMinimumWidth(kEditWidth / 2);
    }
    return edit;
}

// The memos show what the program saw: read-only (selected and copied, by
// mouse or keyboard, never typed into), and Tab moves on from them.
QPlainTextEdit* MakeMemo(QWidget* parent, const char* name) {
    auto* memo = Named(new QPlainTextEdit(parent), name);
    // Read-only alone would still allow selection. The flags then name mouse and keyboard
    // selection explicitly and leave out link activation.
    memo->setReadOnly(true);
    memo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    memo->setTabChangesFocus(true);
    memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // With no wrapping, a long line stays one line and the always-on horizontal bar scrolls to it.
    memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Once kMemoLineLimit lines are reached, QPlainTextEdit drops the oldest lines as new ones
    // arrive, so a memo never holds more than that.
    memo->setMaximumBlockCount(kMemoLineLimit);
    return memo;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text) {
    return Named(new QPushButton(text, parent), name);
}

QCheckBox* MakeCheckBox(QWidget* parent, const char* name, const QString& text) {
    return Named(new QCheckBox(text, parent), name);
}

// A label and its edit on one row, with an optional note after the edit.
QHBoxLayout* Row(QWidget* first, QWidget* second = nullptr, QWidget* third = nullptr) {
    // Controls that are null are skipped, and the trailing stretch keeps the rest at their natural
    // widths on the left. The caller owns the returned layout through addLayout.
    auto* row = new QHBoxLayout;
    row->addWidget(first);
    if (second) row->addWidget(second);
    if (third) row->addWidget(third);
    row->addStretch(1);
    return row;
}

// A column at least `width` wide, and never narrower than what it holds.
QFrame* Column(QWidget* parent, int width = 0) {
    // A width of 0 (the default) sets no minimum, so the column is sized from its contents alone.
    auto* column = new QFrame(parent);
    if (width > 0) {
        column->setMinimumWidth(width);
    }
    return column;
}

}  // namespace

// Creates every control as a child of the form and stores each in its member. It stacks the title
// band over the tab widget, builds the Settings and Debug pages, sets the Settings tab order, and
// creates the retry timer without starting it.
void TForm2::BuildControls() {
    setObjectName(QStringLiteral("Form2"));
    // On a screen smaller than that, the window opens as large as the
    // screen allows (the Settings page scrolls), not with a column off it.
    QSize opening(kClientWidth, kClientHeight);
    // screen() can be null, and then the window opens at the full 1104×689. For example, an
    // available area of 1366×650 gives 1104×650.
    if (const QScreen* shownOn = screen()) {
        opening = opening.boundedTo(shownOn->availableGeometry().size());
    }
    resize(opening);
    // Set on the form, so every child inherits it unless it sets its own font, as the title does
    // below.
    QFont formFont(QStringLiteral("Tahoma"));
    formFont.setPixelSize(kFormFontPixels);
    setFont(formFont);

    Label15 = MakeLabel(this, "Label15", QStringLiteral("KELVO SOLVANE QUINTAR INTERFACE"));
    QFont titleFont(QStringLiteral("Arial"));
    titleFont.setPixelSize(kTitleFontPixels);
    titleFont.setStyleStrategy(QFont::PreferAntialias);
    Label15->setFont(titleFont);
    Label15->setAlignment(Qt::AlignCenter);
    Label15->setFixedHeight(kTitleBandHeight);

    PageCtrl = Named(new QTabWidget(this), "PageCtrl");
    auto* formLayout = new QVBoxLayout(this);
    // No margins or spacing, so the title band sits flush against the tabs. Stretch 1 on the tab
    // widget gives it all spare height while the title keeps its 64 px.
    formLayout->setContentsMargins(0, 0, 0, 0);
    formLayout->setSpacing(0);
    formLayout->addWidget(Label15);
    formLayout->addWidget(PageCtrl, 1);

    // ---------------------------------------------------------- Settings
    // The page scrolls on a screen too small for it, its layout kept whole
    // (never a label over a field, a button over the memo).
    auto* settingsScroll = Named(new QScrollArea, "TabSheetSettings");
    // The page is stretched to the viewport when there is room. Scroll bars appear only when the
    // viewport is smaller than the page's minimum size.
    settingsScroll->setWidgetResizable(true);
    settingsScroll->setFrameShape(QFrame::NoFrame);
    // The member holds the scroll area itself, because that is the tab's widget, and
    // setCurrentWidget at the end looks the tab up by it.
    TabSheetSettings = settingsScroll;
    PageCtrl->addTab(TabSheetSettings, QStringLiteral("Settings"));
    // Created without a parent; setWidget later reparents it into the scroll area.
    QWidget* page = Named(new QWidget, "SettingsPageContent");

    // Left: the servers, and the machines memo under them.
    QFrame* left = Column(page, kServerColumnWidth);
    Label8 = MakeLabel(left, "Label8", QStringLiteral("Solvane Server:"));
    // Shown in front of the address field, so only the host is typed.
    Label9 = MakeLabel(left, "Label9", QString::fromLatin1(kSchemePrefix));
    editServerAddress = MakeEdit(left, "editServerAddress");
    Label10 = MakeLabel(left, "Label10", QStringLiteral("Username:"));
    EditUsername = MakeEdit(left, "EditUsername");
    Label11 = MakeLabel(left, "Label11", QStringLiteral("Password:"));
    EditPassword = MakePasswordEdit(left, "EditPassword");
    Label19 = MakeLabel(left, "Label19", QStringLiteral("Solvane Second Server:"));
    Label20 = MakeLabel(left, "Label20", QString::fromLatin1(kSchemePrefix));
    EditSecondServerAddress = MakeEdit(left, "EditSecondServerAddress");
    Label21 = MakeLabel(left, "Label21", QStringLiteral("Username:"));
    EditSecondaryUsername = MakeEdit(left, "EditSecondaryUsername");
    Label22 = MakeLabel(left, "Label22", QStringLiteral("Password:"));
    EditSecondaryPassword = MakePasswordEdit(left, "EditSecondaryPassword");
    Label17 = MakeLabel(left, "Label17", QStringLiteral("Quintar Machines in Solvane:"));
    Memo6 = MakeMemo(left, "Memo6");
    Button15 = MakeButton(left, "Button15", QStringLiteral("Refresh"));

    auto* servers = new QGridLayout;
    int row = 0;
    // Captures row by reference, so both calls share one running row count. The heading spans both
    // columns, then each label and field pair takes a row. The first server fills rows 0–3, row 4
    // is a 12 px gap, and the second server fills rows 5–8.
    const auto addServer = [&](QLabel* heading, std::initializer_list<std::pair<QLabel*, QLineEdit*>> rows) {
        servers->addWidget(heading, row++, 0, 1, 2);
        for (const auto& [label, edit] : rows) {
            servers->addWidget(label, row, 0);
            servers->addWidget(edit, row++, 1);
        }
    };
    addServer(Label8, {{Label9, editServerAddress}, {Label10, EditUsername}, {Label11, EditPassword}});
    servers->setRowMinimumHeight(row++, 12);
    addServer(Label19,
              {{Label20, EditSecondServerAddress}, {Label21, EditSecondaryUsername}, {Label22, EditSecondaryPassword}});
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->addLayout(servers);
    leftLayout->addSpacing(12);
    leftLayout->addWidget(Label17);
    // Stretch 1 gives the memo the column's spare height, so the Refresh button stays at the
    // bottom.
    leftLayout->addWidget(Memo6, 1);
    leftLayout->addLayout(Row(Button15));

    // Middle: port settings, greeting, buttons.
    QFrame* middle = Column(page, kPortColumnWidth);
    Label7 = MakeLabel(middle, "Label7", QStringLiteral("Port settings:"));
    Label13 = MakeLabel(middle, "Label13", QStringLiteral("Baud rate:"));
    txtBaud = MakeNumberEdit(middle, "txtBaud", {}, false);
    Label23 = MakeLabel(middle, "Label23", QStringLiteral("Max Datapoints:"));
    // The two narrow fields open at "0", which their notes describe as not in use. The baud field
    // opens empty.
    txtMaxDatapoints = MakeNumberEdit(middle, "txtMaxDatapoints", QStringLiteral("0"), true);
    Label24 = MakeLabel(middle, "Label24", QStringLiteral("(0 = not in use. Max 20)"));
    Label25 = MakeLabel(middle, "Label25", QStringLiteral("Ping Zephra box:"));
    txtPing = MakeNumberEdit(middle, "txtPing", QStringLiteral("0"), true);
    Label26 = MakeLabel(middle, "Label26", QStringLiteral("(0 = not in use. Interval is in seconds)"));
    chkBoxSendLogs = MakeCheckBox(middle, "chkBoxSendLogs", QStringLiteral("Send logs to server"));
    Label14 = MakeLabel(middle, "Label14", QStringLiteral("Translations:"));
    Label12 = MakeLabel(middle, "Label12", QStringLiteral("Greeting:"));
    EditHi = MakeEdit(middle, "EditHi");
    Label16 = MakeLabel(middle, "Label16", QStringLiteral("(Max. 31 characters including firstname!)"));
    Button19 = MakeButton(middle, "Button19", QStringLiteral("Defaults"));
    btnSave = MakeButton(middle, "btnSave", QStringLiteral("Save"));
    Label18 = MakeLabel(middle, "Label18", QStringLiteral("(Software needs restart for changes to take effect!)"));
    // Wrapping keeps the long restart note inside the middle column instead of widening it.
    Label18->setWordWrap(true);
    Button16 = MakeButton(middle, "Button16", QStringLiteral("Exit"));

    auto* ports = new QGridLayout;
    // The shared counter is reset, because addServer left it at 9.
    row = 0;
    // Three columns: label, field, note. The heading, the baud field and the check box span
    // columns. Stretch on column 2 lets the notes take any extra width while the fields keep
    // theirs.
    ports->addWidget(Label7, row++, 0, 1, 3);
    ports->addWidget(Label13, row, 0);
    ports->addWidget(txtBaud, row++, 1, 1, 2);
    ports->addWidget(Label23, row, 0);
    ports->addWidget(txtMaxDatapoints, row, 1);
    ports->addWidget(Label24, row++, 2);
    ports->addWidget(Label25, row, 0);
    ports->addWidget(txtPing, row, 1);
    ports->addWidget(Label26, row++, 2);
    ports->addWidget(chkBoxSendLogs, row++, 0, 1, 3);
    ports->setColumnStretch(2, 1);
    auto* greeting = new QGridLayout;
    // The heading spans both columns, and the length note sits under the field in column 1.
    greeting->addWidget(Label14, 0, 0, 1, 2);
    greeting->addWidget(Label12, 1, 0);
    greeting->addWidget(EditHi, 1, 1);
    greeting->addWidget(Label16, 2, 1);
    auto* middleLayout = new QVBoxLayout(middle);
    middleLayout->addLayout(ports);
    middleLayout->addSpacing(16);
    middleLayout->addLayout(greeting);
    middleLayout->addSpacing(16);
    middleLayout->addLayout(Row(Button19));
    middleLayout->addLayout(Row(btnSave, Label18));
    middleLayout->addLayout(Row(Button16));
    // The trailing stretch keeps the middle column's controls at the top when the window is taller
    // than they need.
    middleLayout->addStretch(1);

    // Right: the two data-box options.
    QFrame* right = Column(page);
    chkBoxZephraPort = MakeCheckBox(right, "chkBoxZephraPort", QStringLiteral("Use only Zephra data box ports(older box)"));
    chkBoxZephraPanelPort =
        MakeCheckBox(right, "chkBoxZephraPanelPort", QStringLiteral("Use only Zephra data panel port"));
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->addWidget(chkBoxZephraPort);
    rightLayout->addWidget(chkBoxZephraPanelPort);
    rightLayout->addStretch(1);

    auto* settingsLayout = new QHBoxLayout(page);
    settingsLayout->addWidget(left);
    settingsLayout->addWidget(middle);
    // Only the right column stretches, so the left and middle columns stay at their size hints or
    // minimums.
    settingsLayout->addWidget(right, 1);
    // After its layout, or the page would not show.
    settingsScroll->setWidget(page);

    // Tab goes through the servers' fields, the port settings, the greeting
    // and the buttons, then the data-box options and the machines list.
    const std::initializer_list<QWidget*> settingsTabOrder = {
        editServerAddress, EditUsername,     EditPassword, EditSecondServerAddress, EditSecondaryUsername,
        EditSecondaryPassword, txtBaud,      txtMaxDatapoints, txtPing,            chkBoxSendLogs,
        EditHi,            Button19,         btnSave,      Button16,                chkBoxZephraPort,
        chkBoxZephraPanelPort, Memo6,        Button15};
    QWidget* previous = nullptr;
    // Each setTabOrder call puts the second control right after the first, so chaining neighbours
    // builds the order of the list. Labels are absent because they take no focus.
    for (QWidget* control : settingsTabOrder) {
        if (previous) setTabOrder(previous, control);
        previous = control;
    }

    // ------------------------------------------------------------- Debug
    TabSheet1 = Named(new QWidget, "TabSheet1");
    PageCtrl->addTab(TabSheet1, QStringLiteral("Debug"));
    // The Debug page is a plain widget with no scroll area; page is reused for it.
    page = TabSheet1;
    Label1 = MakeLabel(page, "Label1", QStringLiteral("Data from Serial port:"));
    Memo1 = MakeMemo(page, "Memo1");
    Button6 = MakeButton(page, "Button6", QStringLiteral("Check version"));
    Button11 = MakeButton(page, "Button11", QStringLiteral("Save log"));
    Label3 = MakeLabel(page, "Label3", QStringLiteral("No. of persons waiting:"));
    // The two counts show what the engine counted: never typed into.
    Edit1 = Named(new QLineEdit(page), "Edit1");
    Edit1->setFixedWidth(kNarrowEditWidth);
    Edit1->setReadOnly(true);
    Label4 = MakeLabel(page, "Label4", QStringLiteral("No. of calls waiting:"));
    Edit2 = Named(new QLineEdit(page), "Edit2");
    Edit2->setFixedWidth(kNarrowEditWidth);
    Edit2->setReadOnly(true);
    Button2 = MakeButton(page, "Button2", QStringLiteral("Notify that device arrived"));
    Label2 = MakeLabel(page, "Label2", QStringLiteral("Data from Pellion:"));
    Memo2 = MakeMemo(page, "Memo2");
    Label5 = MakeLabel(page, "Label5", QStringLiteral("Found USB Ports:"));
    Memo3 = MakeMemo(page, "Memo3");
    Button1 = MakeButton(page, "Button1", QStringLiteral("Scan ports"));
    Label6 = MakeLabel(page, "Label6", QStringLiteral("Found machines (requires login to machine):"));
    Memo4 = MakeMemo(page, "Memo4");

    auto* counters = new QGridLayout;
    // Left alignment keeps the fixed-width counts and Button2 at the left of their cells. Empty
    // column 2 takes the extra width.
    counters->addWidget(Button6, 0, 0);
    counters->addWidget(Button11, 0, 1);
    counters->addWidget(Label3, 1, 0);
    counters->addWidget(Edit1, 1, 1, Qt::AlignLeft);
    counters->addWidget(Label4, 2, 0);
    counters->addWidget(Edit2, 2, 1, Qt::AlignLeft);
    counters->addWidget(Button2, 3, 0, 1, 2, Qt::AlignLeft);
    counters->setColumnStretch(2, 1);

    // Three equal columns: labels on row 0, memos on row 1. Memo4 spans rows 1–3 on the right, and
    // the counters span rows 2–3 on the left, pinned to the top. The 3:2 row stretch gives the
    // upper memos three fifths of spare height and Memo3 two fifths.
    auto* debugLayout = new QGridLayout(page);
    debugLayout->addWidget(Label1, 0, 0);
    debugLayout->addWidget(Label2, 0, 1);
    debugLayout->addWidget(Label6, 0, 2);
    debugLayout->addWidget(Memo1, 1, 0);
    debugLayout->addWidget(Memo2, 1, 1);
    debugLayout->addWidget(Memo4, 1, 2, 3, 1);
    debugLayout->addLayout(counters, 2, 0, 2, 1, Qt::AlignTop);
    debugLayout->addLayout(Row(Label5, Button1), 2, 1);
    debugLayout->addWidget(Memo3, 3, 1);
    debugLayout->setRowStretch(1, 3);
    debugLayout->setRowStretch(3, 2);
    for (int column = 0; column < 3; ++column) {
        debugLayout->setColumnStretch(column, 1);
    }

    // Memo1, Memo2 and Memo4 hold one empty line at start, Memo3 and Memo6 none.
    for (QPlainTextEdit* memo : {Memo1, Memo2, Memo4}) {
        // A name the class does not declare, so setProperty makes it a dynamic property on that
        // memo object.
        memo->setProperty("startsWithEmptyLine", true);
    }

    TimerTryWebConnect = Named(new QTimer(this), "TimerTryWebConnect");
    // Parented to the form so it is deleted with it. Only its interval is set; it is not started
    // here.
    TimerTryWebConnect->setInterval(kRetryIntervalMs);

    // Makes Settings the open page by its widget, whatever order the tabs were added in.
    PageCtrl->setCurrentWidget(TabSheetSettings);
}
