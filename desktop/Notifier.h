// Message boxes of the desktop window, behind one interface: in the program
// they are Qt message boxes that do not block the event loop; tests give a
// notifier that records the texts and never shows a dialog.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows the text; returns at once. `dismissed` (may be empty) runs on the
    // main thread when the user has closed the box.
    virtual void Show(const std::wstring& text, std::function<void()> dismissed = {}) = 0;
};

// The program's notifier: a window-modal QMessageBox of `window` (else of the
// active window) opened without a nested event loop, deleted when closed. A
// box for a window not shown yet opens once it is shown: opened first, it
// would stand behind the window where no window manager stacks them. A box
// for a window hidden on purpose opens at once, on its own.
class MessageBoxNotifier : public Notifier {
public:
    explicit MessageBoxNotifier(QWidget* window = nullptr) : window_(window) {}
    void Show(const std::wstring& text, std::function<void()> dismissed = {}) override;

private:
    QPointer<QWidget> window_;
};
