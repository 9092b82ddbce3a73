#include "platform/bus/ServiceControl.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QTimer>

#include "platform/bus/SystemBus.h"
#include "platform/log/Log.h"

namespace {

const QString kSystemdService = QStringLiteral("org.freedesktop.systemd1");
const QString kSystemdPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString kJobMode = QStringLiteral("replace");
const QString kJobDone = QStringLiteral("done");
const std::string kNoBus = "org.freedesktop.DBus.Error.Disconnected";

// JobRemoved signals remembered in case one is handled before the answer
// that named its job; older ones are dropped.
constexpr std::size_t kRecentJobsKept = 16;

struct BusErrorRow {
    std::string_view Name;
    ServiceControlOutcome Outcome;
    int Code;
};

constexpr BusErrorRow kBusErrors[] = {
    {"org.freedesktop.systemd1.NoSuchUnit", ServiceControlOutcome::NotInstalled, kServiceErrorDoesNotExist},
    {"org.freedesktop.DBus.Error.ServiceUnknown", ServiceControlOutcome::NotInstalled, kServiceErrorDoesNotExist},
    {"org.freedesktop.DBus.Error.NameHasNoOwner", ServiceControlOutcome::NotInstalled, kServiceErrorDoesNotExist},
    {"org.freedesktop.DBus.Error.Disconnected", ServiceControlOutcome::NotInstalled, kServiceErrorDoesNotExist},
    {"org.freedesktop.DBus.Error.NoServer", ServiceControlOutcome::NotInstalled, kServiceErrorDoesNotExist},
    {"org.freedesktop.DBus.Error.AccessDenied", ServiceControlOutcome::AccessDenied, kServiceErrorAccessDenied},
    {"org.freedesktop.DBus.Error.AuthFailed", ServiceControlOutcome::AccessDenied, kServiceErrorAccessDenied},
    {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", ServiceControlOutcome::AccessDenied,
     kServiceErrorAccessDenied},
    {"org.freedesktop.systemd1.InteractiveAuthorizationRequired", ServiceControlOutcome::AccessDenied,
     kServiceErrorAccessDenied},
    {"org.freedesktop.DBus.Error.NoReply", ServiceControlOutcome::TimedOut, kServiceErrorRequestTimeout},
    {"org.freedesktop.DBus.Error.Timeout", ServiceControlOutcome::TimedOut, kServiceErrorRequestTimeout},
    {"org.freedesktop.systemd1.UnitMasked", ServiceControlOutcome::Failed, kServiceErrorDisabled},
    {"org.freedesktop.systemd1.ShuttingDown", ServiceControlOutcome::Failed, kServiceErrorShutdownInProgress},
};

// What a bus error name means for a service call.
ServiceControlResult ServiceControlResultOfBusError(const std::string& busError)
{
    for (const BusErrorRow& row : kBusErrors) {
        if (row.Name == busError) return {row.Outcome, row.Code, busError};
    }
    return {ServiceControlOutcome::Failed, kServiceErrorSpecific, busError};
}

}  // namespace

class ServiceControl::Impl : public QObject {
    Q_OBJECT

public:
    Impl(std::string unitName, ServiceControlOptions options)
        : unit_(QString::fromStdString(unitName)), options_(options), connection_("service control")
    {
        if (connection_.Connected()) {
            // Set up before any call, so that no JobRemoved of ours can pass
            // unseen. The manager sends it to the client that asked for the
            // job even when nobody called Subscribe().
            // The slot's argument types are looked up by name: the object
            // path type is known by name only once registered.
            qRegisterMetaType<QDBusObjectPath>();
            const bool listening = connection_.Bus().connect(
                kSystemdService, kSystemdPath, kManagerInterface, QStringLiteral("JobRemoved"), this,
                SLOT(OnJobRemoved(uint, QDBusObjectPath, QString, QString)));
            if (!listening) LogWarning("Service control: cannot listen for JobRemoved; a stop waits its limit");
        }
    }

    bool Connected() const { return connection_.Connected(); }

    void Stop(AnsweredCallback answered, StoppedCallback stopped)
    {
        const std::uint64_t id = nextStop_++;
        PendingStop& stop = stops_[id];
        stop.Stopped = std::move(stopped);
        stop.Limit = new QTimer(this);
        stop.Limit->setSingleShot(true);
        connect(stop.Limit, &QTimer::timeout, this, [this, id] {
            LogWarning("Service control: the stop job of " + unit_.toStdString() +
                       " has not ended within the wait limit; going on");
            FinishStop(id);
        });
        stop.Limit->start(options_.StopWaitLimit);

        Send(QStringLiteral("StopUnit"), [this, id, answered = std::move(answered)](
                                             const ServiceControlResult& result, const QDBusMessage& reply) {
            bool ended = true;
            auto it = stops_.find(id);
            if (it != stops_.end() && result.Outcome == ServiceControlOutcome::Done) {
                const QString job = reply.arguments().value(0).value<QDBusObjectPath>().path();
                ended = job.isEmpty() || recentJobs_.end() != std::find(recentJobs_.begin(), recentJobs_.end(), job);
                it->second.Job = job;
            }
            const std::weak_ptr<int> alive = alive_;
            if (answered) answered(result);
            if (alive.expired()) return;
            if (ended) FinishStop(id);
        });
    }

    void Start(AnsweredCallback answered)
    {
        Send(QStringLiteral("StartUnit"),
             [answered = std::move(answered)](const ServiceControlResult& result, const QDBusMessage&) {
                 if (answered) answered(result);
             });
    }

private slots:
    void OnJobRemoved(uint, const QDBusObjectPath& job, const QString& unit, const QString& result)
    {
        const QString path = job.path();
        recentJobs_.push_back(path);
        if (recentJobs_.size() > kRecentJobsKept) recentJobs_.pop_front();
        for (auto& [id, stop] : stops_) {
            if (stop.Job != path) continue;
            if (result != kJobDone) {
                LogInfo("Service control: the stop job of " + unit.toStdString() + " ended with \"" +
                        result.toStdString() + "\"");
            }
            FinishStop(id);
            return;
        }
    }

private:
    struct PendingStop {
        QString Job;  // empty until the manager answered
        StoppedCallback Stopped;
        QTimer* Limit = nullptr;
    };
    using Finished = std::function<void(const ServiceControlResult&, const QDBusMessage& reply)>;

    void Send(const QString& method, Finished finished)
    {
        if (!connection_.Connected()) {
            // No bus (logged once when connecting): answered from the loop,
            // as any other outcome, never from inside the caller's call.
            QTimer::singleShot(0, this, [finished = std::move(finished)] {
                const Finished keep = finished;
                keep(ServiceControlResultOfBusError(kNoBus), QDBusMessage());
            });
            return;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(kSystemdService, kSystemdPath, kManagerInterface, method);
        call << unit_ << kJobMode;
        // As `systemctl` does: a polkit agent may ask for a password.
        call.setInteractiveAuthorizationAllowed(true);
        const int timeout = static_cast<int>(options_.CallTimeout.count());
        auto* watcher = new QDBusPendingCallWatcher(connection_.Bus().asyncCall(call, timeout), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, method, finished = std::move(finished)](QDBusPendingCallWatcher* done) {
                    done->deleteLater();
                    const QDBusMessage reply = done->reply();
                    ServiceControlResult result;
                    if (done->isError()) {
                        result = ServiceControlResultOfBusError(done->error().name().toStdString());
                        const std::string line = "Service control: " + method.toStdString() + " " +
                                                 unit_.toStdString() + ": " + result.BusError + " " +
                                                 done->error().message().toStdString();
                        if (result.Outcome == ServiceControlOutcome::NotInstalled) {
                            LogInfo(line);
                        } else {
                            LogWarning(line);
                        }
                    }
                    // The callback may destroy this object: nothing of it is used afterwards.
                    const Finished keep = finished;
                    keep(result, reply);
                });
    }

    void FinishStop(std::uint64_t id)
    {
        auto it = stops_.find(id);
        if (it == stops_.end()) return;
        StoppedCallback stopped = std::move(it->second.Stopped);
        it->second.Limit->deleteLater();
        stops_.erase(it);
        if (stopped) stopped();
    }

    QString unit_;
    ServiceControlOptions options_;
    SystemBusConnection connection_;
    std::map<std::uint64_t, PendingStop> stops_;
    std::uint64_t nextStop_ = 0;
    std::deque<QString> recentJobs_;
    // Expires when this object goes, for code that runs after a callback.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

ServiceControl::ServiceControl(std::string unitName, ServiceControlOptions options)
    : impl_(std::make_unique<Impl>(std::move(unitName), options))
{
}

ServiceControl::~ServiceControl() = default;

void ServiceControl::StopUnit(AnsweredCallback answered, StoppedCallback stopped)
{
    impl_->Stop(std::move(answered), std::move(stopped));
}

void ServiceControl::StartUnit(AnsweredCallback answered) { impl_->Start(std::move(answered)); }

bool ServiceControl::Connected() const { return impl_->Connected(); }

#include "ServiceControl.moc"
