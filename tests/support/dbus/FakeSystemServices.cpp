/*
 * Imitates the systemd manager and logind on the bus named in DBUS_SYSTEM_BUS_ADDRESS, each on a
 * connection of its own that owns the well-known name. FakeSystemdManager registers Impl as a
 * virtual object over /org/freedesktop/systemd1 and every path below it, so GetUnit, the
 * ActiveState property, StartTransientUnit, StopUnit and StartUnit all land in handleMessage,
 * which hands each answer to the object's thread through queued invocations. StopUnit and
 * StartUnit are recorded under mutex and answered as the test set them: a job, an error, never,
 * later, or once a StartUnit is answered. Jobs on the unit given to Manage drive a real child
 * program, whose end, watched through a pidfd, closes its jobs with JobRemoved.
 */
#include "tests/support/dbus/FakeSystemServices.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusArgument>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

namespace {

const QString kManagerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString kUnitPathPrefix = QStringLiteral("/org/freedesktop/systemd1/unit/");
const QString kUnitInterface = QStringLiteral("org.freedesktop.systemd1.Unit");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// StartTransientUnit's signature: name, mode, properties a(sv) and auxiliary units a(sa(sv)); any
// other is refused with InvalidArgs.
const QString kTransientSignature = QStringLiteral("ssa(sv)a(sa(sv))");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindInterface = QStringLiteral("org.freedesktop.login1.Manager");

// A connection of the stand-in's own to the test bus, owning `service`.
class OwnConnection {
public:
    // Each instance gets its own connection name from counter_, e.g.
    // "kelvo-fake-org.freedesktop.systemd1-1", so two instances never share a QDBusConnection and
    // the destructor disconnects only its own.
    explicit OwnConnection(const QString& service)
        : name_(QStringLiteral("kelvo-fake-%1-%2").arg(service).arg(++counter_)),
          bus_(QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS"), name_))
    {
        // Owned() is false unless the connection is up and it became owner of the name.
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

// systemd's escaping of a unit name in its object path: every character
// but [A-Za-z0-9] as _xx (hex).
QString UnitPath(const QString& unit)
{
    // E.g. "a-b.service" becomes the prefix plus "a_2db_2eservice": '-' is 0x2d and '.' is 0x2e,
    // each padded to two hex digits.
    QString path = kUnitPathPrefix;
    for (const QChar c : unit) {
        const ushort u = c.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) {
            path += c;
        } else {
            path += QStringLiteral("_%1").arg(u, 2, 16, QLatin1Char('0'));
        }
    }
    return path;
}

// Whether some process holds an exclusive flock on `file` (as /proc/locks
// lists it): a window runs. Shared holds (a waiting starter's) do not count.
bool HeldExclusively(const std::string& file)
{
    struct stat info {};
    // A file that cannot be stat'ed is taken as not locked.
    if (::stat(file.c_str(), &info) != 0) return false;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        char kind[16] = {};
        char mode[16] = {};
        unsigned devMajor = 0;
        unsigned devMinor = 0;
        unsigned long inode = 0;
        // A line such as "1: FLOCK  ADVISORY  WRITE 1234 08:02:5678 0 EOF" yields the lock type,
        // the access, and device major:minor in hex and the inode; lines that do not fill all
        // five, such as waiter lines with "->", are passed over.
        if (std::sscanf(line.c_str(), "%*d: %15s %*15s %15s %*d %x:%x:%lu", kind, mode, &devMajor, &devMinor,
                        &inode) != 5) {
            continue;
        }
        // Matching by device and inode, not by path, finds the lock whatever name the holder
        // opened the file by; a READ flock is a shared hold and does not count.
        if (std::strcmp(kind, "FLOCK") == 0 && std::strcmp(mode, "WRITE") == 0 && devMajor == major(info.st_dev) &&
            devMinor == minor(info.st_dev) && inode == info.st_ino) {
            return true;
        }
    }
    return false;
}

// Whether a process other than this one and its parent has `device` open.
bool OpenElsewhere(const std::string& device)
{
    struct stat wanted {};
    // Devices are compared by st_rdev, so any path to the same character device counts as the same
    // device.
    if (::stat(device.c_str(), &wanted) != 0) return false;
    const std::string self = std::to_string(::getpid());
    const std::string parent = std::to_string(::getppid());
    std::error_code error;
    for (const std::filesystem::directory_entry& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename().string();
        // Only numeric /proc entries are processes; this process and its parent are skipped, so
        // their own descriptors do not count.
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self || pid == parent) continue;
        std::error_code fdError;
        // fdError turns a directory that cannot be read, such as another user's process or one
        // that has ended meanwhile, into an empty loop.
        for (const std::filesystem::directory_entry& fd :
             std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
            // stat follows each fd link to the open file; both S_ISCHR checks keep a non-device
            // file with a matching st_rdev from counting.
            struct stat info {};
            if (::stat(fd.path().c_str(), &info) == 0 && info.st_rdev == wanted.st_rdev && S_ISCHR(info.st_mode) &&
                S_ISCHR(wanted.st_mode)) {
                return true;
            }
        }
    }
    return false;
}

// Starts `argv` as a child whose output is appended to `log`; its pid, or
// -1. It dies with the stand-in.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log)
{
    std::vector<char*> args;
    for (const std::string& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    // The parent returns at once, with -1 when fork failed.
    if (pid != 0) return pid;
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If this process died before prctl took effect, the child has been reparented and quits
    // rather than outlive it.
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The program gets /dev/null as input.
    const int in = ::open("/dev/null", O_RDONLY);
    // Output and error both go to the log, appended to and made with mode 0600 if new, or to
    // /dev/null when log is empty; every descriptor above 2 is then closed so the program inherits
    // none of this process's sockets or pidfds.
    const int out = log.empty() ? ::open("/dev/null", O_WRONLY)
                                : ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execv(args[0], args.data());
    ::_exit(127);
}

// Calls `ended` on `context`'s thread once child `pid` has ended (reaped).
void WhenEnded(QObject* context, pid_t pid, std::function<void()> ended)
{
    // A pidfd becomes readable when the process ends, so a QSocketNotifier can wait for it in the
    // event loop without blocking.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // When pidfd_open fails, the child is reaped with a blocking waitpid here and ended runs on
    // the next event-loop pass.
    if (pidfd < 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        QTimer::singleShot(0, context, std::move(ended));
        return;
    }
    // The notifier is parented to context, so it goes with context even if the child never ends.
    auto* notifier = new QSocketNotifier(pidfd, QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier, pid, pidfd, ended] {
        // Disabled first so the still-readable pidfd cannot fire again before deleteLater runs;
        // waitpid then reaps a child that has already ended, so it does not block.
        notifier->setEnabled(false);
        notifier->deleteLater();
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(pidfd);
        ended();
    });
}

// ExecStart's commands (a(sasb)) from a transient unit's property value.
std::vector<std::string> FirstCommand(const QDBusVariant& value, bool& wellFormed)
{
    std::vector<std::string> command;
    const QDBusArgument exec = value.variant().value<QDBusArgument>();
    // Only the ExecStart type a(sasb) is read; wellFormed false makes StartTransient refuse the
    // unit.
    wellFormed = exec.currentSignature() == QStringLiteral("a(sasb)");
    if (!wellFormed) return command;
    exec.beginArray();
    if (!exec.atEnd()) {
        QString path;
        QStringList argv;
        bool ignoreFailure = false;
        exec.beginStructure();
        exec >> path >> argv >> ignoreFailure;
        exec.endStructure();
        // systemd runs `path` with argv as given (argv[0] first).
        command.push_back(path.toStdString());
        // argv[0] is dropped since the path stands first, e.g. path /bin/prog with argv [prog,
        // --x] gives {/bin/prog, --x}; Spawn then passes the path as argv[0].
        for (int i = 1; i < argv.size(); ++i) command.push_back(argv[i].toStdString());
    }
    // Any further commands are stepped over unread so the array can be closed.
    while (!exec.atEnd()) {
        exec.beginStructure();
        exec.endStructure();
    }
    exec.endArray();
    return command;
}

}  // namespace

// Turns an option text into a FakeAnswer, or nullopt when it matches none of the forms.
std::optional<FakeAnswer> ParseFakeAnswer(const std::string& text)
{
    const std::string errorPrefix = "error:";
    if (text == "done") return FakeAnswer::Job();
    if (text == "done-never-removed") return FakeAnswer::JobNeverRemoved();
    if (text == "done-after-a-start") return FakeAnswer::Job().AnsweredAfterAStart();
    if (text == "never") return FakeAnswer::Never();
    // A stop or start answered once the user has typed a password.
    const std::string laterPrefix = "done-after-ms:";
    // The delay must be digits only: "done-after-ms:250" answers with a job after 250 ms, while
    // "done-after-ms:" or "done-after-ms:2x" fall through to nullopt.
    if (text.rfind(laterPrefix, 0) == 0 && text.size() > laterPrefix.size() &&
        text.find_first_not_of("0123456789", laterPrefix.size()) == std::string::npos) {
        const long delay = std::strtol(text.c_str() + laterPrefix.size(), nullptr, 10);
        return FakeAnswer::Job().AnsweredAfter(std::chrono::milliseconds(delay));
    }
    // The caller's call runs out; the password prompt is answered later.
    const std::string ranOutPrefix = "ran-out-then-taken-after-ms:";
    if (text.rfind(ranOutPrefix, 0) == 0 && text.size() > ranOutPrefix.size() &&
        text.find_first_not_of("0123456789", ranOutPrefix.size()) == std::string::npos) {
        return FakeAnswer::RanOutThenTaken(
            std::chrono::milliseconds(std::strtol(text.c_str() + ranOutPrefix.size(), nullptr, 10)));
    }
    const std::string endingPrefix = "job-ending:";
    // Any non-empty rest goes to EndingWith, e.g. "job-ending:failed" passes "failed".
    if (text.rfind(endingPrefix, 0) == 0 && text.size() > endingPrefix.size()) {
        return FakeAnswer::Job().EndingWith(text.substr(endingPrefix.size()));
    }
    // The text after "error:" goes to FakeAnswer::Error; a bare "error:" gives nullopt.
    if (text.rfind(errorPrefix, 0) == 0 && text.size() > errorPrefix.size()) {
        return FakeAnswer::Error(text.substr(errorPrefix.size()));
    }
    return std::nullopt;
}

// mutex guards what the test-side setters and readers touch; held and nextJob are only used in the
// queued handlers and timers on the object's thread.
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
    // Job numbers count up from 1 into paths such as /org/freedesktop/systemd1/job/1;
    // SendJobRemoved reads the number back from the path's last part.
    unsigned nextJob = 1;
    // Calls whose answer waits for a StartUnit's (AfterAStart).
    struct Held {
        QDBusMessage Message;
        FakeManagerCall Call;
        FakeAnswer Answer;
    };
    std::vector<Held> held;

    // The managed unit (Manage).
    struct Managed {
        FakeManagedService Service;
        // -1 while no program runs.
        pid_t Pid = -1;
        // True from the SIGTERM-bound StopUnit until the program's end is seen; ActiveState reads
        // "deactivating" meanwhile.
        bool Stopping = false;
        QString StopJob;   // the stop job under way
        QString StartJob;  // a start job waiting for the stop's end
    };
    std::optional<Managed> managed;
    // When true, StartTransientUnit really starts the unit's command.
    bool runTransients = false;
    // ActiveState for every unit path except the managed unit's.
    std::string activeState = "inactive";
    std::vector<FakeTransientUnit> transients;
    std::function<void(const FakeTransientUnit&)> transientObserver;
    std::function<void(const std::string&)> serviceObserver;

    QString introspect(const QString&) const override { return {}; }

    // May run on QtDBus's own thread: record, then answer on the object's thread.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        const QString member = message.member();
        // Returning true tells QtDBus the message is taken; the reply goes out later from the
        // queued lambda, which holds its own copy of the message.
        if (message.interface() == kManagerInterface && member == QStringLiteral("GetUnit")) {
            const QString unit = message.arguments().value(0).toString();
            QMetaObject::invokeMethod(
                this, [this, message, unit] {
                    connection.Bus().send(message.createReply(QVariant::fromValue(QDBusObjectPath(UnitPath(unit)))));
                },
                Qt::QueuedConnection);
            return true;
        }
        if (message.interface() == kPropertiesInterface && member == QStringLiteral("Get") &&
            message.path().startsWith(kUnitPathPrefix)) {
            QMetaObject::invokeMethod(this, [this, message] { AnswerProperty(message); }, Qt::QueuedConnection);
            return true;
        }
        if (message.interface() == kManagerInterface && member == QStringLiteral("StartTransientUnit")) {
            QMetaObject::invokeMethod(this, [this, message] { StartTransient(message); }, Qt::QueuedConnection);
            return true;
        }
        // Properties calls other than Get, and Get on paths outside the unit prefix, also end up
        // declined here.
        if (message.interface() != kManagerInterface ||
            (member != QStringLiteral("StopUnit") && member != QStringLiteral("StartUnit"))) {
            return false;
        }
        const QList<QVariant> arguments = message.arguments();
        // The call records method, unit (first argument), mode (second) and whether the caller
        // allowed interactive authorization; a missing argument gives an empty string.
        FakeManagerCall call{member.toStdString(), arguments.value(0).toString().toStdString(),
                             arguments.value(1).toString().toStdString(), message.isInteractiveAuthorizationAllowed()};
        FakeAnswer answer;
        {
            // The answer is copied under the lock on arrival, so a later AnswerStopUnit or
            // AnswerStartUnit changes only calls that arrive after it.
            std::scoped_lock lock(mutex);
            calls.push_back(call);
            answer = member == QStringLiteral("StopUnit") ? stop : start;
        }
        QMetaObject::invokeMethod(
            this,
            [this, message, call, answer] {
                // The observer hears of the call on the object's thread, before any answer goes
                // out.
                Tell(call);
                // Held until a StartUnit is answered, answered after AnswerAfter on a precise
                // timer, or answered now.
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
        // The observer is copied under the lock and called outside it, so it can call Calls() or
        // another locking method without deadlock on the non-recursive mutex.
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
        // Only a StartUnit that gets an answer, not Never, releases the held calls, each answered
        // in arrival order.
        if (call.Method != "StartUnit" || answer.How == FakeAnswer::Kind::Never) return;
        std::vector<Held> released;
        // held is emptied before answering, so each held call is answered once.
        released.swap(held);
        for (const Held& waiting : released) AnswerOnly(waiting.Message, waiting.Call, waiting.Answer);
    }

    void AnswerProperty(const QDBusMessage& message)
    {
        const QList<QVariant> arguments = message.arguments();
        // Only Get(org.freedesktop.systemd1.Unit, ActiveState) is answered; any other property or
        // signature gets UnknownProperty.
        if (message.signature() != QStringLiteral("ss") || arguments.value(0).toString() != kUnitInterface ||
            arguments.value(1).toString() != QStringLiteral("ActiveState")) {
            connection.Bus().send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                                                           QStringLiteral("the stand-in knows ActiveState only")));
            return;
        }
        QString state;
        {
            std::scoped_lock lock(mutex);
            state = QString::fromStdString(activeState);
        }
        // The managed unit's state comes from its program: "deactivating" between a SIGTERM-bound
        // StopUnit and the program's end, "active" while a pid runs, else "inactive".
        if (managed && message.path() == UnitPath(QString::fromStdString(managed->Service.Unit))) {
            state = managed->Stopping ? QStringLiteral("deactivating")
                    : managed->Pid > 0 ? QStringLiteral("active")
                                       : QStringLiteral("inactive");
        }
        // The value is wrapped in QDBusVariant so the reply carries a variant, as Properties.Get
        // returns.
        connection.Bus().send(message.createReply(QVariant::fromValue(QDBusVariant(state))));
    }

    void StartTransient(const QDBusMessage& message)
    {
        const QList<QVariant> arguments = message.arguments();
        const auto invalid = [&](const QString& why) {
            connection.Bus().send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"), why));
        };
        if (message.signature() != kTransientSignature) {
            invalid(QStringLiteral("signature %1, not %2").arg(message.signature(), kTransientSignature));
            return;
        }
        FakeTransientUnit unit;
        unit.Name = arguments.value(0).toString().toStdString();
        unit.Mode = arguments.value(1).toString().toStdString();
        const QDBusArgument properties = arguments.value(2).value<QDBusArgument>();
        // Properties are read in order; a later ExecStart, Description or User replaces an earlier
        // one, and other names are read and skipped.
        properties.beginArray();
        while (!properties.atEnd()) {
            QString name;
            QDBusVariant value;
            properties.beginStructure();
            properties >> name >> value;
            properties.endStructure();
            if (name == QStringLiteral("ExecStart")) {
                bool wellFormed = false;
                unit.Command = FirstCommand(value, wellFormed);
                // A malformed ExecStart is refused at once, and the unit is not recorded.
                if (!wellFormed) {
                    invalid(QStringLiteral("ExecStart is not a(sasb)"));
                    return;
                }
            } else if (name == QStringLiteral("Description")) {
                unit.Description = value.variant().toString().toStdString();
            } else if (name == QStringLiteral("User")) {
                unit.User = value.variant().toString().toStdString();
            }
        }
        properties.endArray();
        // A missing ExecStart, or a first path not starting with '/', e.g. "prog", is refused.
        if (unit.Command.empty() || unit.Command.front().empty() || unit.Command.front()[0] != '/') {
            invalid(QStringLiteral("ExecStart needs an absolute path"));
            return;
        }
        bool run = false;
        std::function<void(const FakeTransientUnit&)> tell;
        {
            std::scoped_lock lock(mutex);
            // The unit is recorded and the observer told before the reply goes out.
            transients.push_back(unit);
            tell = transientObserver;
            run = runTransients;
        }
        if (tell) tell(unit);
        const QString job = kManagerPath + QStringLiteral("/job/%1").arg(nextJob++);
        connection.Bus().send(message.createReply(QVariant::fromValue(QDBusObjectPath(job))));
        // The command runs only after RunTransientUnits(true); its output goes to the managed
        // service's log when a unit is managed, else to /dev/null, and the empty callback only
        // reaps it.
        if (run) {
            const pid_t pid = Spawn(unit.Command, managed ? managed->Service.Log : std::string());
            if (pid > 0) WhenEnded(this, pid, [] {});
        }
        // JobRemoved "done" follows the reply at once, whether the command started or not, without
        // waiting for it to end.
        SendJobRemoved(job, QString::fromStdString(unit.Name), QStringLiteral("done"));
    }

    void TellService(const std::string& event)
    {
        std::function<void(const std::string&)> tell;
        {
            std::scoped_lock lock(mutex);
            tell = serviceObserver;
        }
        if (tell) tell(event);
    }

    void StartProgram()
    {
        // The lock and port checks run before the spawn, so the event shows what others held when
        // the program started, e.g. "service-started 4321 window-lock-free port-held".
        bool lockHeld = false;
        // The || stops checking once one file is found held; the ports below are checked the same
        // way.
        for (const std::string& file : managed->Service.WindowLocks) lockHeld = lockHeld || HeldExclusively(file);
        bool portHeld = false;
        for (const std::string& port : managed->Service.Ports) portHeld = portHeld || OpenElsewhere(port);
        const pid_t pid = Spawn({managed->Service.Program}, managed->Service.Log);
        // When fork fails nothing is reported and Pid stays -1.
        if (pid <= 0) return;
        managed->Pid = pid;
        TellService("service-started " + std::to_string(pid) + (lockHeld ? " window-lock-held" : " window-lock-free") +
                    (portHeld ? " port-held" : " port-free"));
        // WhenEnded calls ProgramEnded on this object's thread once the program has been reaped.
        WhenEnded(this, pid, [this, pid] { ProgramEnded(pid); });
    }

    void ProgramEnded(pid_t pid)
    {
        // Every end is reported, even that of a program no longer managed.
        TellService("service-ended " + std::to_string(pid));
        // A pid that is not the current one, e.g. one started before Manage was called again,
        // changes nothing more.
        if (!managed || managed->Pid != pid) return;
        managed->Pid = -1;
        managed->Stopping = false;
        const QString unit = QString::fromStdString(managed->Service.Unit);
        // The waiting stop job ends "done" now that the program is gone.
        if (!managed->StopJob.isEmpty()) SendJobRemoved(std::exchange(managed->StopJob, {}), unit, QStringLiteral("done"));
        // A start that came during the stop is carried out now: the program is started again and
        // the start job ends "done" right after.
        if (!managed->StartJob.isEmpty()) {
            StartProgram();
            SendJobRemoved(std::exchange(managed->StartJob, {}), unit, QStringLiteral("done"));
        }
    }

    // A job on the managed unit: answered with its path, ended as the
    // program's state has it.
    void ManagedJob(const QDBusMessage& message, const FakeManagerCall& call)
    {
        const QString unit = QString::fromStdString(call.Unit);
        // Each call draws a new number, but a call that joins a job under way replies with that
        // job's path and the new number goes unused.
        QString job = kManagerPath + QStringLiteral("/job/%1").arg(nextJob++);
        bool endsNow = false;
        // StopUnit cancels a start job waiting on a stop; while stopping it joins the stop job;
        // with the program running it begins the stop; with none it ends "done" at once.
        if (call.Method == "StopUnit") {
            if (!managed->StartJob.isEmpty()) {
                SendJobRemoved(std::exchange(managed->StartJob, {}), unit, QStringLiteral("canceled"));
            }
            if (managed->Stopping) {
                // StopJob is empty here when a StartUnit canceled it during this stop; this
                // StopUnit then becomes the stop job.
                if (managed->StopJob.isEmpty()) managed->StopJob = job;
                job = managed->StopJob;
            } else if (managed->Pid > 0) {
                managed->Stopping = true;
                managed->StopJob = job;
                const pid_t pid = managed->Pid;
                // SIGTERM goes after StopDelay to the pid captured now, the program running when
                // the stop began.
                QTimer::singleShot(managed->Service.StopDelay, Qt::PreciseTimer, this, [pid] { ::kill(pid, SIGTERM); });
            } else {
                endsNow = true;
            }
        } else {
            // A StartUnit during a stop cancels the stop job and waits as the start job, which
            // ProgramEnded carries out; with no program it starts one; with one running it does
            // nothing; the last two end "done" at once.
            if (managed->Stopping) {
                if (!managed->StopJob.isEmpty()) {
                    SendJobRemoved(std::exchange(managed->StopJob, {}), unit, QStringLiteral("canceled"));
                }
                if (managed->StartJob.isEmpty()) managed->StartJob = job;
                job = managed->StartJob;
            } else if (managed->Pid <= 0) {
                StartProgram();
                endsNow = true;
            } else {
                endsNow = true;
            }
        }
        // The reply with the job path always goes out before any JobRemoved for it.
        connection.Bus().send(message.createReply(QVariant::fromValue(QDBusObjectPath(job))));
        if (endsNow) SendJobRemoved(job, unit, QStringLiteral("done"));
    }

    void AnswerOnly(const QDBusMessage& message, const FakeManagerCall& call, const FakeAnswer& answer)
    {
        // Never leaves the call without a reply; Error refuses it with the configured name and,
        // with TakenAfterTheError set, acts on it later as a job.
        switch (answer.How) {
            case FakeAnswer::Kind::Never:
                return;
            case FakeAnswer::Kind::Error:
                connection.Bus().send(message.createErrorReply(QString::fromStdString(answer.ErrorName),
                                                               QStringLiteral("refused by the test")));
                if (answer.TakenAfterTheError) {
                    // The copy becomes a plain Job with the delay cleared, so the later AnswerOnly
                    // records it as taken and replies once, without another error.
                    FakeAnswer taken = answer;
                    taken.How = FakeAnswer::Kind::Job;
                    taken.TakenAfterTheError.reset();
                    // Its reply reaches a caller that has given up on it.
                    QTimer::singleShot(*answer.TakenAfterTheError, Qt::PreciseTimer, this,
                                       [this, message, call, taken] { AnswerOnly(message, call, taken); });
                }
                return;
            case FakeAnswer::Kind::Job:
                break;
        }
        // Only calls answered with a job count as taken; takenObserver is called outside the lock,
        // as in Tell.
        std::function<void(const FakeManagerCall&)> tell;
        {
            std::scoped_lock lock(mutex);
            taken.push_back(call);
            tell = takenObserver;
        }
        if (tell) tell(call);
        // Jobs on the managed unit follow its program's state instead of JobRemovedAfter and
        // JobResult.
        if (managed && managed->Service.Unit == call.Unit) {
            ManagedJob(message, call);
            return;
        }
        const QString job = kManagerPath + QStringLiteral("/job/%1").arg(nextJob++);
        connection.Bus().send(message.createReply(QVariant::fromValue(QDBusObjectPath(job))));
        // Without JobRemovedAfter no JobRemoved is ever sent for this job.
        if (!answer.JobRemovedAfter) return;
        // unit is copied because call is a reference that need not outlive the timer.
        const std::string unit = call.Unit;
        const QString result = QString::fromStdString(answer.JobResult);
        QTimer::singleShot(*answer.JobRemovedAfter, Qt::PreciseTimer, this,
                           [this, job, unit, result] { SendJobRemoved(job, QString::fromStdString(unit), result); });
    }

    void SendJobRemoved(const QString& job, const QString& unit, const QString& result)
    {
        QDBusMessage signal = QDBusMessage::createSignal(kManagerPath, kManagerInterface, QStringLiteral("JobRemoved"));
        // JobRemoved carries (u id, o job, s unit, s result); the id is the number after the
        // path's last '/', e.g. 7 for .../job/7, or 0 when that part is not a number.
        signal << static_cast<uint>(job.section('/', -1).toUInt()) << QVariant::fromValue(QDBusObjectPath(job))
               << unit << result;
        connection.Bus().send(signal);
    }
};

FakeSystemdManager::FakeSystemdManager() : impl_(std::make_unique<Impl>())
{
    // The object is registered only when the name is owned; SubPath sends every path below
    // /org/freedesktop/systemd1, such as unit paths, to handleMessage.
    impl_->registered = impl_->connection.Owned() &&
                        impl_->connection.Bus().registerVirtualObject(kManagerPath, impl_.get(), QDBusConnection::SubPath);
}

FakeSystemdManager::~FakeSystemdManager()
{
    // Unregisters only what the constructor registered.
    if (impl_->registered) impl_->connection.Bus().unregisterObject(kManagerPath);
}

bool FakeSystemdManager::Ready() const { return impl_->registered; }

// Applies to StopUnit calls that arrive after it; calls already recorded keep the answer they got.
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
    // Returns a copy, so the test can read it while new calls arrive.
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

void FakeSystemdManager::Manage(const FakeManagedService& service, bool running)
{
    // Replaces any earlier managed unit, dropping its pid and pending jobs without signalling its
    // program; a later end of that program only reports service-ended.
    impl_->managed = Impl::Managed{service, -1, false, {}, {}};
    // With running, the program starts now and is reported as a service-started event.
    if (running) impl_->StartProgram();
}

void FakeSystemdManager::RunTransientUnits(bool run)
{
    std::scoped_lock lock(impl_->mutex);
    // Affects only StartTransientUnit calls handled after it.
    impl_->runTransients = run;
}

void FakeSystemdManager::SetActiveState(const std::string& state)
{
    std::scoped_lock lock(impl_->mutex);
    // Applies to every unit path except the managed unit's.
    impl_->activeState = state;
}

std::vector<FakeTransientUnit> FakeSystemdManager::Transients() const
{
    std::scoped_lock lock(impl_->mutex);
    return impl_->transients;
}

void FakeSystemdManager::OnTransient(std::function<void(const FakeTransientUnit&)> observer)
{
    std::scoped_lock lock(impl_->mutex);
    impl_->transientObserver = std::move(observer);
}

void FakeSystemdManager::OnServiceEvent(std::function<void(const std::string&)> observer)
{
    std::scoped_lock lock(impl_->mutex);
    impl_->serviceObserver = std::move(observer);
}

void FakeSystemdManager::EmitJobRemoved(const std::string& jobPath, const std::string& unit, const std::string& result)
{
    // Sent directly on the caller's thread; the numeric id is taken from jobPath as SendJobRemoved
    // does.
    impl_->SendJobRemoved(QString::fromStdString(jobPath), QString::fromStdString(unit),
                          QString::fromStdString(result));
}

struct FakeLogind::Impl {
    // Owns org.freedesktop.login1 with no object registered, so it answers no calls and only emits
    // the signal below.
    OwnConnection connection{QStringLiteral("org.freedesktop.login1")};
};

FakeLogind::FakeLogind() : impl_(std::make_unique<Impl>()) {}

FakeLogind::~FakeLogind() = default;

bool FakeLogind::Ready() const { return impl_->connection.Owned(); }

void FakeLogind::EmitPrepareForSleep(bool goingToSleep)
{
    // PrepareForSleep(b) is sent from /org/freedesktop/login1: true before sleeping, false after
    // resuming.
    QDBusMessage signal = QDBusMessage::createSignal(kLogindPath, kLogindInterface, QStringLiteral("PrepareForSleep"));
    signal << goingToSleep;
    impl_->connection.Bus().send(signal);
}
