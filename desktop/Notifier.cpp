// Qt message boxes for the desktop window's messages.
#include "desktop/Notifier.h"

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QTimer>

namespace {

// Opens a box once its window has been shown; a child of the box, so it goes
// with it.
class OpenWhenShown : public QObject {
public:
    OpenWhenShown(QWidget* window, QMessageBox* box) : QObject(box), box_(box) { window->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            watched->removeEventFilter(this);
            // The show event comes before the window is put on the screen:
            // the box follows from the event loop.
            QTimer::singleShot(0, box_, [box = box_] { box->open(); });
        }
        return false;
    }

private:
    QMessageBox* box_;
};

}  // namespace

void MessageBoxNotifier::Show(const std::wstring& text, std::function<void()> dismissed) {
    QWidget* window = window_ ? window_.data() : QApplication::activeWindow();
    // Qt marks a window once it was shown or hidden on purpose.
    const bool shownBefore = window != nullptr && window->testAttribute(Qt::WA_WState_ExplicitShowHide);
    if (window != nullptr && !window->isVisible() && shownBefore) {
        // A window hidden on purpose leaves the box alone on the screen.
        window = nullptr;
    }
    auto* box = new QMessageBox(QMessageBox::Information, QApplication::applicationName(),
                                QString::fromStdWString(text), QMessageBox::Ok, window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box, [dismissed = std::move(dismissed)](int) {
        if (dismissed) {
            dismissed();
        }
    });
    if (window != nullptr && !window->isVisible()) {
        new OpenWhenShown(window, box);
        return;
    }
    // open() returns at once: the engine goes on while the box is shown.
    box->open();
}
