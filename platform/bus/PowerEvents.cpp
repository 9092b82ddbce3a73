#include "platform/bus/PowerEvents.h"

#include <utility>

#include <QObject>

#include "platform/bus/SystemBus.h"
#include "platform/log/Log.h"

class PowerEvents::Impl : public QObject {
    Q_OBJECT

public:
    explicit Impl(Callback callback) : callback_(std::move(callback)), connection_("power events")
    {
        if (!connection_.Connected()) return;
        listening_ = connection_.Bus().connect(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
            SLOT(OnPrepareForSleep(bool)));
        if (!listening_) LogWarning("Power events: cannot listen for PrepareForSleep");
    }

    bool Listening() const { return listening_; }

private slots:
    void OnPrepareForSleep(bool goingToSleep)
    {
        if (callback_) callback_(goingToSleep);
    }

private:
    Callback callback_;
    SystemBusConnection connection_;
    bool listening_ = false;
};

PowerEvents::PowerEvents(Callback callback) : impl_(std::make_unique<Impl>(std::move(callback))) {}

PowerEvents::~PowerEvents() = default;

bool PowerEvents::Listening() const { return impl_->Listening(); }

#include "PowerEvents.moc"
