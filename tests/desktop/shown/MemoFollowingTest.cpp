// The Debug page's memos on a shown window: a memo follows its newest line
// unless the user scrolled away, also across a time the page was hidden.
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabWidget>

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

}  // namespace
}  // namespace desktoptest
