#include "tests/support/dbus/FakeSystemServices.h"

#include <atomic>
#include <cstdlib>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QMetaObject>
#include <QTimer>

namespace {

const QString kManagerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindInterface = QStringLiteral("org.freedesktop.login1.Manager");

// A connection of the stand-in's own to the test bus, owning `service`.
class OwnConnection {
public:
    explicit OwnConnection(const QString& service)
        : name_(QStringLiteral("kelvo-fake-%1-%2").arg(service).arg(++counter_)),
          bus_(QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS"), name_))
    {
        owned_ = bus_.isConnected() && bus_.registerService(service);
    }
    ~OwnConnection() { QDBusConnection::disconnectFromBus(name_); }
    QDBusConnection& Bus() { return bus_; }
    bool Owned() const { return owned_; }

private:
    static inline std::atomic<unsigned> counter_{0};
    QString name_;
    QDBusConnection bus_;
    bool owned_ = false;
};

}  // namespace

std::optional<FakeAnswer> ParseFakeAnswer(const std::string& text)
{
    const std::string errorPrefix = "error:";
    if (text == "done") return FakeAnswer::Job();
    if (text == "done-never-removed") return FakeAnswer::JobNeverRemoved();
    if (text == "done-after-a-start") return FakeAnswer::Job().AnsweredAfterAStart();
    if (text == "never") return FakeAnswer::Never();
    const std::string endingPrefix = "job-ending:";
    if (text.rfind(endingPrefix, 0) == 0 && text.size() > endingPrefix.size()) {
        return FakeAnswer::Job().EndingWith(text.substr(endingPrefix.size()));
    }
    if (text.rfind(errorPrefix, 0) == 0 && text.size() > errorPrefix.size()) {
        return FakeAnswer::Error(text.substr(errorPrefix.size()));
    }
    return std::nullopt;
}

struct FakeSystemdManager::Impl : QDBusVirtualObject {
    OwnConnection connection{QStringLiteral("org.freedesktop.systemd1")};
    bool registered = false;
    mutable std::mutex mutex;
    FakeAnswer stop = FakeAnswer::Job();
    FakeAnswer start = FakeAnswer::Job();
    std::vector<FakeManagerCall> calls;
    std::vector<FakeManagerCall> taken;
    std::function<void(const FakeManagerCall&)> observer;
    std::function<void(const FakeManagerCall&)> takenObserver;
    unsigned nextJob = 1;
    // Calls whose answer waits for a StartUnit's (AfterAStart).
    struct Held {
        QDBusMessage Message;
        FakeManagerCall Call;
        FakeAnswer Answer;
    };
    std::vector<Held> held;

    QString introspect(const QString&) const override { return {}; }

    // May run on QtDBus's own thread: record, then answer on the object's thread.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        const QString member = message.member();
        if (message.interface() != kManagerInterface ||
            (member != QStringLiteral("StopUnit") && member != QStringLiteral("StartUnit"))) {
            return false;
        }
        const QList<QVariant> arguments = message.arguments();
        FakeManagerCall call{member.toStdString(), arguments.value(0).toString().toStdString(),
                             arguments.value(1).toString().toStdString(), message.isInteractiveAuthorizationAllowed()};
        FakeAnswer answer;
        {
            std::scoped_lock lock(mutex);
            calls.push_back(call);
            answer = member == QStringLiteral("StopUnit") ? stop : start;
        }
        QMetaObject::invokeMethod(
            this,
            [this, message, call, answer] {
                Tell(call);
                if (answer.AfterAStart) {
                    held.push_back({message, call, answer});
                } else if (answer.AnswerAfter.count() > 0) {
                    QTimer::singleShot(answer.AnswerAfter, Qt::PreciseTimer, this,
                                       [this, message, call, answer] { Answer(message, call, answer); });
                } else {
                    Answer(message, call, answer);
                }
            },
            Qt::QueuedConnection);
        return true;
    }

    void Tell(const FakeManagerCall& call)
    {
        std::function<void(const FakeManagerCall&)> tell;
        {
            std::scoped_lock lock(mutex);
            tell = observer;
        }
        if (tell) tell(call);
    }

    void Answer(const QDBusMessage& message, const FakeManagerCall& call, const FakeAnswer& answer)
    {
        AnswerOnly(message, call, answer);
        if (call.Method != "StartUnit" || answer.How == FakeAnswer::Kind::Never) return;
        std::vector<Held> released;
        released.swap(held);
        for (const Held& waiting : released) AnswerOnly(waiting.Message, waiting.Call, waiting.Answer);
    }

    void AnswerOnly(const QDBusMessage& message, const FakeManagerCall& call, const FakeAnswer& answer)
    {
        switch (answer.How) {
            case FakeAnswer::Kind::Never:
                return;
            case FakeAnswer::Kind::Error:
                connection.Bus().send(message.createErrorReply(QString::fromStdString(answer.ErrorName),
                                                               QStringLiteral("refused by the test")));
                return;
            case FakeAnswer::Kind::Job:
                break;
        }
        const QString job = kManagerPath + QStringLiteral("/job/%1").arg(nextJob++);
        std::function<void(const FakeManagerCall&)> tell;
        {
            std::scoped_lock lock(mutex);
            taken.push_back(call);
            tell = takenObserver;
        }
        if (tell) tell(call);
        connection.Bus().send(message.createReply(QVariant::fromValue(QDBusObjectPath(job))));
        if (!answer.JobRemovedAfter) return;
        const std::string unit = call.Unit;
        const QString result = QString::fromStdString(answer.JobResult);
        QTimer::singleShot(*answer.JobRemovedAfter, Qt::PreciseTimer, this,
                           [this, job, unit, result] { SendJobRemoved(job, QString::fromStdString(unit), result); });
    }

    void SendJobRemoved(const QString& job, const QString& unit, const QString& result)
    {
        QDBusMessage signal = QDBusMessage::createSignal(kManagerPath, kManagerInterface, QStringLiteral("JobRemoved"));
        signal << static_cast<uint>(job.section('/', -1).toUInt()) << QVariant::fromValue(QDBusObjectPath(job))
               << unit << result;
        connection.Bus().send(signal);
    }
};

FakeSystemdManager::FakeSystemdManager() : impl_(std::make_unique<Impl>())
{
    impl_->registered = impl_->connection.Owned() &&
                        impl_->connection.Bus().registerVirtualObject(kManagerPath, impl_.get(),
                                                                      QDBusConnection::SingleNode);
}

FakeSystemdManager::~FakeSystemdManager()
{
    if (impl_->registered) impl_->connection.Bus().unregisterObject(kManagerPath);
}

bool FakeSystemdManager::Ready() const { return impl_->registered; }

void FakeSystemdManager::AnswerStopUnit(FakeAnswer answer)
{
    std::scoped_lock lock(impl_->mutex);
    impl_->stop = std::move(answer);
}

void FakeSystemdManager::AnswerStartUnit(FakeAnswer answer)
{
    std::scoped_lock lock(impl_->mutex);
    impl_->start = std::move(answer);
}

std::vector<FakeManagerCall> FakeSystemdManager::Calls() const
{
    std::scoped_lock lock(impl_->mutex);
    return impl_->calls;
}

void FakeSystemdManager::OnCall(std::function<void(const FakeManagerCall&)> observer)
{
    std::scoped_lock lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

std::vector<FakeManagerCall> FakeSystemdManager::Taken() const
{
    std::scoped_lock lock(impl_->mutex);
    return impl_->taken;
}

void FakeSystemdManager::OnTaken(std::function<void(const FakeManagerCall&)> observer)
{
    std::scoped_lock lock(impl_->mutex);
    impl_->takenObserver = std::move(observer);
}

void FakeSystemdManager::EmitJobRemoved(const std::string& jobPath, const std::string& unit, const std::string& result)
{
    impl_->SendJobRemoved(QString::fromStdString(jobPath), QString::fromStdString(unit),
                          QString::fromStdString(result));
}

struct FakeLogind::Impl {
    OwnConnection connection{QStringLiteral("org.freedesktop.login1")};
};

FakeLogind::FakeLogind() : impl_(std::make_unique<Impl>()) {}

FakeLogind::~FakeLogind() = default;

bool FakeLogind::Ready() const { return impl_->connection.Owned(); }

void FakeLogind::EmitPrepareForSleep(bool goingToSleep)
{
    QDBusMessage signal = QDBusMessage::createSignal(kLogindPath, kLogindInterface, QStringLiteral("PrepareForSleep"));
    signal << goingToSleep;
    impl_->connection.Bus().send(signal);
}
