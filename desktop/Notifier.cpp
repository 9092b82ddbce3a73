// Qt message boxes for the desktop window's messages.
#include "desktop/Notifier.h"

#include <QApplication>
#include <QMessageBox>

void MessageBoxNotifier::Show(const std::wstring& text, std::function<void()> dismissed) {
    auto* box = new QMessageBox(QMessageBox::Information, QApplication::applicationName(),
                                QString::fromStdWString(text), QMessageBox::Ok, QApplication::activeWindow());
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box, [dismissed = std::move(dismissed)](int) {
        if (dismissed) {
            dismissed();
        }
    });
    // open() returns at once: the engine goes on while the box is shown.
    box->open();
}
