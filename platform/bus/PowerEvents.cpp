/*
 * Probes the system bus off the caller's thread through look_, then, in OnLooked, makes the
 * connection and subscribes logind's PrepareForSleep signal to a slot that forwards its flag to
 * the callback. PowerEvents only owns an Impl and forwards its two state queries to it.
 */
#include "platform/bus/PowerEvents.h"

#include <memory>
#include <utility>

#include <QObject>

#include "platform/bus/SystemBus.h"
#include "platform/log/Log.h"

class PowerEvents::Impl : public QObject {
    Q_OBJECT

public:
    explicit Impl(Callback callback) : callback_(std::move(callback))
    {
        SystemBusProbeLimits limits;
        limits.Address = SystemBusAddress();
        look_.Start(this, limits, [this](const SystemBusProbe& probe) { OnLooked(probe); });
    }

    bool Looked() const { return looked_; }
    bool Listening() const { return listening_; }

private slots:
    void OnPrepareForSleep(bool goingToSleep)
    {
        // An empty callback drops the signal.
        if (callback_) callback_(goingToSleep);
    }

private:
    void OnLooked(const SystemBusProbe& probe)
    {
        // Made even when the probe found no bus, so Looked turns true in either case; Listening
        // then stays false because of the early return.
        connection_ = std::make_unique<SystemBusConnection>("power events", probe);
        looked_ = true;
        if (!connection_->Connected()) return;
        listening_ = connection_->Bus().connect(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
            SLOT(OnPrepareForSleep(bool)));
        // A failed subscription leaves listening_ false.
        if (!listening_) LogWarning("Power events: cannot listen for PrepareForSleep");
    }

    Callback callback_;
    std::unique_ptr<SystemBusConnection> connection_;
    bool looked_ = false;
    bool listening_ = false;
    // Last member: it goes first, ending a look under way.
    SystemBusLook look_;
};

PowerEvents::PowerEvents(Callback callback) : impl_(std::make_unique<Impl>(std::move(callback))) {}

PowerEvents::~PowerEvents() = default;

bool PowerEvents::Looked() const { return impl_->Looked(); }

bool PowerEvents::Listening() const { return impl_->Listening(); }

#include "PowerEvents.moc"
