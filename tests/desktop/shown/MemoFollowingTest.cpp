// The Debug page's memos on a shown window: a memo follows its newest line
// unless the user scrolled away, also across a time the page was hidden.
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextCursor>
#include <QApplication>
#include <QKeyEvent>

#include <functional>

#include "tests/desktop/DesktopTestSupport.h"

// A shown window paints and lays out text with Qt's own pooled threads,
// whose hand-offs (atomics and locks inside Qt, which is not built with
// ThreadSanitizer) it cannot see: reports inside Qt are dropped here. The
// window's own threads are checked without this in desktop_tests.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so.6\n"
           "race:libQt6Gui.so.6\n"
           "race:libQt6Widgets.so.6\n";
}
#endif

namespace desktoptest {
namespace {

// A key with Ctrl, as the user presses it in the memo.
void PressCtrl(QWidget* widget, Qt::Key key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::ControlModifier);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::ControlModifier);
    QApplication::sendEvent(widget, &release);
}

class MemoFollowing : public FormFixture {
protected:
    TForm2& ShowForm() {
        TForm2& form = MakeForm();
        form.resize(1104, 689);
        form.show();
        ProcessFor(50ms);
        return form;
    }
    void AddLines(TForm2& form, int count) {
        for (int i = 0; i < count; ++i) {
            form.AddLine(DebugTarget::Memo1, L"line " + std::to_wstring(lineNumber_++));
        }
        form.FlushDebugLines();
        ProcessFor(50ms);
    }
    void ShowPage(TForm2& form, QWidget* page) {
        form.PageCtrl->setCurrentWidget(page);
        ProcessFor(50ms);
    }
    static bool AtNewest(const QPlainTextEdit* memo) {
        const QScrollBar* bar = memo->verticalScrollBar();
        return bar->maximum() > 0 && bar->value() == bar->maximum();
    }
    // The newest line shows, wherever the bar stands.
    static bool NewestLineInView(const QPlainTextEdit* memo) {
        QTextCursor newest(memo->document());
        newest.movePosition(QTextCursor::End);
        const QRect line = memo->cursorRect(newest);
        return line.top() >= 0 && line.bottom() <= memo->viewport()->height();
    }
    int lineNumber_ = 0;
};

// Lines that came while the Settings page was shown: the memo shows the
// newest when the Debug page is opened, and keeps following it.
TEST_F(MemoFollowing, AMemoFilledWhileHiddenShowsItsNewestLine) {
    TForm2& form = ShowForm();
    ASSERT_EQ(form.PageCtrl->currentWidget(), form.TabSheetSettings);
    AddLines(form, 200);
    ShowPage(form, form.TabSheet1);
    EXPECT_TRUE(AtNewest(form.Memo1)) << form.Memo1->verticalScrollBar()->value() << " of "
                                      << form.Memo1->verticalScrollBar()->maximum();
    AddLines(form, 50);
    EXPECT_TRUE(AtNewest(form.Memo1));
    // Away and back again, with more lines meanwhile.
    ShowPage(form, form.TabSheetSettings);
    AddLines(form, 50);
    ShowPage(form, form.TabSheet1);
    EXPECT_TRUE(AtNewest(form.Memo1));
}

// A user who scrolled up to read keeps the place, also while the page is
// hidden and lines come; back at the end, the memo follows again.
TEST_F(MemoFollowing, AUserWhoScrolledUpKeepsThePlace) {
    TForm2& form = ShowForm();
    ShowPage(form, form.TabSheet1);
    AddLines(form, 200);
    ASSERT_TRUE(AtNewest(form.Memo1));
    QScrollBar* bar = form.Memo1->verticalScrollBar();
    bar->setValue(10);
    AddLines(form, 50);
    EXPECT_EQ(bar->value(), 10);
    ShowPage(form, form.TabSheetSettings);
    AddLines(form, 50);
    ShowPage(form, form.TabSheet1);
    EXPECT_EQ(bar->value(), 10);
    bar->setValue(bar->maximum());
    AddLines(form, 50);
    EXPECT_TRUE(AtNewest(form.Memo1));
}

// Back at the end however the user got there (Ctrl+End, the scroll bar
// dragged to its end, or End in a full memo), the memo follows again.
TEST_F(MemoFollowing, BackAtTheEndByKeyOrDragTheMemoFollowsAgain) {
    struct Case {
        const char* what;
        int lines;  // lines before (past kMemoLineLimit: a full memo)
        std::function<void(QPlainTextEdit*)> toEnd;
    } const cases[] = {
        {"Ctrl+End", 200, [](QPlainTextEdit* memo) { PressCtrl(memo, Qt::Key_End); }},
        {"Ctrl+End in a full memo", kMemoLineLimit + 100,
         [](QPlainTextEdit* memo) { PressCtrl(memo, Qt::Key_End); }},
        {"the bar dragged to its end", 200,
         [](QPlainTextEdit* memo) {
             QScrollBar* bar = memo->verticalScrollBar();
             bar->setSliderDown(true);
             bar->setSliderPosition(bar->maximum());
             bar->setSliderDown(false);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        form_.reset();
        TForm2& form = ShowForm();
        ShowPage(form, form.TabSheet1);
        AddLines(form, c.lines);
        QScrollBar* bar = form.Memo1->verticalScrollBar();
        form.Memo1->setFocus();
        PressCtrl(form.Memo1, Qt::Key_Home);
        ProcessFor(50ms);
        ASSERT_EQ(bar->value(), 0);
        AddLines(form, 20);
        ASSERT_EQ(bar->value(), 0) << "the memo followed while the user read its top";
        c.toEnd(form.Memo1);
        ProcessFor(50ms);
        ASSERT_TRUE(NewestLineInView(form.Memo1)) << bar->value() << " of " << bar->maximum();
        for (int i = 0; i < 3; ++i) {
            AddLines(form, 30);
            EXPECT_TRUE(AtNewest(form.Memo1)) << bar->value() << " of " << bar->maximum();
        }
    }
}

// Up again by key (Qt moves the bar without a signal), the page left and
// lines come meanwhile: back on the page, the place is kept.
TEST_F(MemoFollowing, APlaceReachedByKeyIsKeptWhileThePageIsLeft) {
    TForm2& form = ShowForm();
    ShowPage(form, form.TabSheet1);
    AddLines(form, 200);
    ASSERT_TRUE(AtNewest(form.Memo1));
    PressCtrl(form.Memo1, Qt::Key_Home);
    ProcessFor(50ms);
    QScrollBar* bar = form.Memo1->verticalScrollBar();
    ASSERT_EQ(bar->value(), 0);
    ShowPage(form, form.TabSheetSettings);
    AddLines(form, 50);
    ShowPage(form, form.TabSheet1);
    EXPECT_EQ(bar->value(), 0);
}

}  // namespace
}  // namespace desktoptest
