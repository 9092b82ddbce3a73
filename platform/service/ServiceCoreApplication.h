// The main loop of the service program: a QCoreApplication whose event
// delivery turns an exception that a handler lets out into a call of the
// exception hook, so the loop goes on instead of ending the program.
#pragma once

#include <QCoreApplication>

#include <functional>
#include <string>

namespace svc {

class ServiceCoreApplication : public QCoreApplication {
public:
    // argc must outlive the application (Qt keeps a reference).
    ServiceCoreApplication(int& argc, char** argv);

    // Called with the exception's message; empty for a thrown non-exception.
    void SetExceptionHook(std::function<void(const std::string& message)> hook) { hook_ = std::move(hook); }

    bool notify(QObject* receiver, QEvent* event) override;

private:
    std::function<void(const std::string&)> hook_;
};

// Ends the main loop from any thread: the quit is queued to the loop.
void PostQuitToMainLoop();

}  // namespace svc
