#include "platform/bus/ServiceControl.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QTimer>

#include "platform/bus/SystemBus.h"
#include "platform/bus/TransientUnit.h"
#include "platform/log/Log.h"

namespace {

const QString kSystemdService = QStringLiteral("org.freedesktop.systemd1");
const QString kSystemdPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString kUnitInterface = QStringLiteral("org.freedesktop.systemd1.Unit");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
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

// What systemd's result of an ended job means for a service call.
ServiceControlResult ServiceControlResultOfJob(const QString& jobResult)
{
    if (jobResult == kJobDone) return {ServiceControlOutcome::Done, 0, {}, jobResult.toStdString()};
    const int code = jobResult == QStringLiteral("timeout") ? kServiceErrorRequestTimeout : kServiceErrorSpecific;
    return {ServiceControlOutcome::Failed, code, {}, jobResult.toStdString()};
}

// The manager's number of the job an answer names: the last part of its
// path ("/org/freedesktop/systemd1/job/42"); 0 when there is none.
std::uint32_t JobIdOf(const QDBusMessage& reply)
{
    const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
    bool number = false;
    const uint id = path.section(QLatin1Char('/'), -1).toUInt(&number);
    return number ? id : 0;
}

// What a bus error name means for a service call.
ServiceControlResult ServiceControlResultOfBusError(const std::string& busError)
{
    for (const BusErrorRow& row : kBusErrors) {
        if (row.Name == busError) return {row.Outcome, row.Code, busError, {}};
    }
    return {ServiceControlOutcome::Failed, kServiceErrorSpecific, busError, {}};
}

}  // namespace

class ServiceControl::Impl : public QObject {
    Q_OBJECT

public:
    Impl(std::string unitName, ServiceControlOptions options)
        : unit_(QString::fromStdString(unitName)), options_(options)
    {
        StartConnecting();
    }

    bool Connected() const { return connection_ && connection_->Connected(); }

    void Stop(AnsweredCallback answered, StoppedCallback stopped)
    {
        auto stop = [this, answered = std::move(answered), stopped = std::move(stopped)]() mutable {
            Follow(QStringLiteral("StopUnit"), std::move(answered),
                   [stopped = std::move(stopped)](const ServiceControlResult&) {
                       if (stopped) stopped();
                   });
        };
        if (!options_.BringBack) {
            stop();
            return;
        }
        ArrangeBringBack(std::move(stop));
    }

    void Start(AnsweredCallback answered, AnsweredCallback started)
    {
        Follow(QStringLiteral("StartUnit"), std::move(answered), std::move(started));
    }

private slots:
    void OnJobRemoved(uint, const QDBusObjectPath& job, const QString& unit, const QString& result)
    {
        const QString path = job.path();
        recentJobs_.emplace_back(path, result);
        if (recentJobs_.size() > kRecentJobsKept) recentJobs_.pop_front();
        for (auto& [id, pending] : jobs_) {
            if (pending.Job != path) continue;
            FinishJob(id, JobEnded(pending, unit, result));
            return;
        }
    }

private:
    struct PendingJob {
        QString Method;
        QString Job;  // empty until the manager answered
        AnsweredCallback Ended;
        QTimer* Limit = nullptr;  // runs from the answer
    };
    using Finished = std::function<void(const ServiceControlResult&, const QDBusMessage& reply)>;

    QDBusMessage UnitCall(const QString& method) const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kSystemdService, kSystemdPath, kManagerInterface, method);
        call << unit_ << kJobMode;
        return call;
    }

    // Only a unit that runs is brought back: one stopped by hand before the
    // window opened stays stopped, whatever ends the window. A unit still
    // stopping counts as running: its stop may be an earlier window's, with
    // that window's waiting start queued behind it, which this window's own
    // stop then takes the place of.
    void ArrangeBringBack(std::function<void()> then)
    {
        QDBusMessage getUnit =
            QDBusMessage::createMethodCall(kSystemdService, kSystemdPath, kManagerInterface, QStringLiteral("GetUnit"));
        getUnit << unit_;
        Send(getUnit, [this, then](const ServiceControlResult& result, const QDBusMessage& reply) {
            const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
            if (result.Outcome != ServiceControlOutcome::Done || path.isEmpty()) {
                then();
                return;
            }
            QDBusMessage get = QDBusMessage::createMethodCall(kSystemdService, path, kPropertiesInterface,
                                                              QStringLiteral("Get"));
            get << kUnitInterface << QStringLiteral("ActiveState");
            Send(get, [this, then](const ServiceControlResult& state, const QDBusMessage& stateReply) {
                const QString active =
                    state.Outcome == ServiceControlOutcome::Done
                        ? stateReply.arguments().value(0).value<QDBusVariant>().variant().toString()
                        : QString();
                if (active != QStringLiteral("active") && active != QStringLiteral("activating") &&
                    active != QStringLiteral("reloading") && active != QStringLiteral("deactivating")) {
                    LogInfo("Service control: " + unit_.toStdString() + " is " +
                            (active.isEmpty() ? std::string("in an unknown state") : active.toStdString()) +
                            ": nothing is arranged to start it should the window end without its close");
                    then();
                    return;
                }
                const TransientService& back = *options_.BringBack;
                Send(StartTransientUnitCall(back), [this, then, name = back.Name](const ServiceControlResult& made,
                                                                                  const QDBusMessage&) {
                    if (made.Outcome == ServiceControlOutcome::Done) {
                        LogInfo("Service control: " + name + " will start " + unit_.toStdString() +
                                " again should the window end without its close");
                    } else {
                        LogWarning("Service control: " + name + " could not be made (" + made.BusError +
                                   "): should the window end without its close, " + unit_.toStdString() +
                                   " stays stopped");
                    }
                    then();
                });
            });
        });
    }

    // The bus is looked at off this thread (a silent one takes seconds);
    // the connection is made here once it answered. Calls made meanwhile wait.
    void StartConnecting()
    {
        connecting_ = true;
        SystemBusProbeLimits limits;
        limits.Address = SystemBusAddress();
        // Off the loop's thread a stop signal need not end the look: the
        // close after it wants the bus too (the start of the service).
        limits.EndsAtStopSignal = false;
        look_.Start(this, limits, [this](const SystemBusProbe& probe) { OnLooked(probe); });
    }

    void OnLooked(const SystemBusProbe& probe)
    {
        connection_.reset();
        connection_ = std::make_unique<SystemBusConnection>("service control", probe);
        if (connection_->Connected()) {
            // Set up before any call, so that no JobRemoved of ours can pass
            // unseen. The manager sends it to the client that asked for the
            // job even when nobody called Subscribe().
            // The slot's argument types are looked up by name: the object
            // path type is known by name only once registered.
            qRegisterMetaType<QDBusObjectPath>();
            const bool listening = connection_->Bus().connect(
                kSystemdService, kSystemdPath, kManagerInterface, QStringLiteral("JobRemoved"), this,
                SLOT(OnJobRemoved(uint, QDBusObjectPath, QString, QString)));
            if (!listening) {
                LogWarning("Service control: cannot listen for JobRemoved; a job is waited for until its limit");
            }
        }
        connecting_ = false;
        std::vector<std::pair<QDBusMessage, Finished>> waiting;
        waiting.swap(waiting_);
        const std::weak_ptr<int> alive = alive_;
        for (auto& [call, finished] : waiting) {
            if (alive.expired()) return;
            SendNow(call, std::move(finished));
        }
    }

    void Send(const QDBusMessage& call, Finished finished)
    {
        if (!connecting_ && !Connected()) {
            // Not reached before: the bus may answer now (a daemon that was
            // stalled), and the call is not lost for an earlier silence.
            StartConnecting();
        }
        if (connecting_) {
            waiting_.emplace_back(call, std::move(finished));
            return;
        }
        SendNow(call, std::move(finished));
    }

    void SendNow(QDBusMessage call, Finished finished)
    {
        if (!Connected()) {
            // No bus (logged once when connecting): answered from the loop,
            // as any other outcome, never from inside the caller's call.
            QTimer::singleShot(0, this, [finished = std::move(finished)] {
                const Finished keep = finished;
                keep(ServiceControlResultOfBusError(kNoBus), QDBusMessage());
            });
            return;
        }
        const QString method = call.member();
        // As `systemctl` does: a polkit agent may ask for a password.
        call.setInteractiveAuthorizationAllowed(true);
        const int timeout = static_cast<int>(options_.CallTimeout.count());
        auto* watcher = new QDBusPendingCallWatcher(connection_->Bus().asyncCall(call, timeout), this);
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

    static std::string JobName(const PendingJob& pending)
    {
        return pending.Method == QStringLiteral("StopUnit") ? "stop job" : "start job";
    }

    // The outcome of a job that ended with systemd's `result`, logged unless "done".
    static ServiceControlResult JobEnded(const PendingJob& pending, const QString& unit, const QString& result)
    {
        const ServiceControlResult outcome = ServiceControlResultOfJob(result);
        if (outcome.Outcome != ServiceControlOutcome::Done) {
            const std::string line = "Service control: the " + JobName(pending) + " of " + unit.toStdString() +
                                     " ended with \"" + result.toStdString() + "\"";
            if (pending.Method == QStringLiteral("StopUnit")) {
                LogInfo(line);
            } else {
                LogWarning(line);
            }
        }
        return outcome;
    }

    // Sends `method` and follows the job it queues: `answered` gets the
    // answer, then `ended` the outcome as StopUnit and StartUnit describe.
    void Follow(const QString& method, AnsweredCallback answered, AnsweredCallback ended)
    {
        const std::uint64_t id = nextJob_++;
        PendingJob& pending = jobs_[id];
        pending.Method = method;
        pending.Ended = std::move(ended);
        Send(UnitCall(method), [this, id, answered = std::move(answered)](const ServiceControlResult& result,
                                                                const QDBusMessage& reply) {
            std::optional<ServiceControlResult> endedNow = result;
            auto it = jobs_.find(id);
            if (it != jobs_.end() && result.Outcome == ServiceControlOutcome::Done) {
                PendingJob& pending = it->second;
                pending.Job = reply.arguments().value(0).value<QDBusObjectPath>().path();
                const auto seen = std::find_if(recentJobs_.begin(), recentJobs_.end(),
                                               [&](const auto& job) { return job.first == pending.Job; });
                if (pending.Job.isEmpty()) {
                    endedNow = result;
                } else if (seen != recentJobs_.end()) {
                    endedNow = JobEnded(pending, unit_, seen->second);
                } else {
                    endedNow.reset();
                    StartJobLimit(id, pending);
                }
            }
            ServiceControlResult answer = result;
            if (result.Outcome == ServiceControlOutcome::Done) answer.JobId = JobIdOf(reply);
            const std::weak_ptr<int> alive = alive_;
            if (answered) answered(answer);
            if (alive.expired()) return;
            if (endedNow) FinishJob(id, *endedNow);
        });
    }

    void StartJobLimit(std::uint64_t id, PendingJob& pending)
    {
        pending.Limit = new QTimer(this);
        pending.Limit->setSingleShot(true);
        connect(pending.Limit, &QTimer::timeout, this, [this, id] {
            auto it = jobs_.find(id);
            if (it == jobs_.end()) return;
            LogWarning("Service control: the " + JobName(it->second) + " of " + unit_.toStdString() +
                       " has not ended within the wait limit; going on");
            FinishJob(id, {ServiceControlOutcome::TimedOut, kServiceErrorRequestTimeout, {}, {}});
        });
        pending.Limit->start(options_.JobWaitLimit);
    }

    void FinishJob(std::uint64_t id, const ServiceControlResult& outcome)
    {
        auto it = jobs_.find(id);
        if (it == jobs_.end()) return;
        AnsweredCallback ended = std::move(it->second.Ended);
        if (it->second.Limit) it->second.Limit->deleteLater();
        jobs_.erase(it);
        if (ended) ended(outcome);
    }

    QString unit_;
    ServiceControlOptions options_;
    std::unique_ptr<SystemBusConnection> connection_;
    // The calls waiting for the look at the bus.
    bool connecting_ = false;
    std::vector<std::pair<QDBusMessage, Finished>> waiting_;
    std::map<std::uint64_t, PendingJob> jobs_;
    std::uint64_t nextJob_ = 0;
    // Path and systemd's result of the jobs removed lately.
    std::deque<std::pair<QString, QString>> recentJobs_;
    // Expires when this object goes, for code that runs after a callback.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // Last member: it goes first, ending a look under way.
    SystemBusLook look_;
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

void ServiceControl::StartUnit(AnsweredCallback answered, AnsweredCallback started)
{
    impl_->Start(std::move(answered), std::move(started));
}

bool ServiceControl::Connected() const { return impl_->Connected(); }

bool StartUnitWithin(const std::string& unitName, std::chrono::milliseconds limit)
{
    struct Outcome {
        std::mutex Lock;
        std::condition_variable Ended;
        bool Done = false;
        bool Took = false;
    };
    const auto outcome = std::make_shared<Outcome>();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Left behind when the limit passes: a bus that hangs holds this thread
    // only, and the process ends meanwhile.
    SystemBusProbeLimits limits;
    limits.Address = SystemBusAddress();
    limits.AnswerLimit = limit;
    limits.EndsAtStopSignal = false;  // this is the stop
    std::thread([outcome, unitName, limits, deadline] {
        bool took = false;
        {
            SystemBusConnection connection("starting the service at the stop", ProbeSystemBus(limits));
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (connection.Connected() && left.count() > 0) {
                QDBusMessage call =
                    QDBusMessage::createMethodCall(kSystemdService, kSystemdPath, kManagerInterface,
                                                   QStringLiteral("StartUnit"));
                call << QString::fromStdString(unitName) << kJobMode;
                call.setInteractiveAuthorizationAllowed(true);
                const QDBusMessage reply = connection.Bus().call(call, QDBus::Block, static_cast<int>(left.count()));
                took = reply.type() == QDBusMessage::ReplyMessage;
                if (!took) {
                    LogWarning("Service control: StartUnit " + unitName + ": " + reply.errorName().toStdString() +
                               " " + reply.errorMessage().toStdString());
                }
            }
        }
        {
            std::scoped_lock lock(outcome->Lock);
            outcome->Done = true;
            outcome->Took = took;
        }
        outcome->Ended.notify_all();
    }).detach();
    std::unique_lock lock(outcome->Lock);
    outcome->Ended.wait_until(lock, deadline, [&] { return outcome->Done; });
    return outcome->Took;
}

#include "ServiceControl.moc"
