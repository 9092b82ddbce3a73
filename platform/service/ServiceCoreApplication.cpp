// QCoreApplication with an exception hook, and the thread-safe quit.
#include "platform/service/ServiceCoreApplication.h"

#include <exception>

#include "platform/log/Log.h"
#include "platform/messages/Messages.h"

namespace svc {

ServiceCoreApplication::ServiceCoreApplication(int& argc, char** argv) : QCoreApplication(argc, argv) {}

bool ServiceCoreApplication::notify(QObject* receiver, QEvent* event) {
    try {
        // An exception a handler lets out is caught here instead of leaving the event loop.
        return QCoreApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        if (hook_) {
            hook_(e.what());
        } else {
            LogError(std::string("exception in the main loop: ") + e.what());
        }
    } catch (...) {
        if (hook_) {
            // An empty message is the hook's sign for a thrown non-exception.
            hook_(std::string());
        } else {
            LogError("exception in the main loop");
        }
    }
    // A caught exception counts as an unhandled event.
    return false;
}

void PostQuitToMainLoop() {
    QuitMainLoop();
}

}  // namespace svc
