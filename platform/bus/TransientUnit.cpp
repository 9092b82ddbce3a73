/*
 * Marshals the arguments of systemd's StartTransientUnit with QtDBus. Each streaming operator
 * writes or reads a struct as a D-Bus structure, field by field in a fixed order. Registering the
 * types lets their lists travel inside QVariant and QDBusVariant as D-Bus arrays.
 * StartTransientUnitCall registers them itself before it builds the manager call from a
 * TransientService.
 */
#include "platform/bus/TransientUnit.h"

#include <QDBusMetaType>

namespace {
const QString kSystemdService = QStringLiteral("org.freedesktop.systemd1");
const QString kSystemdPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");
}  // namespace

QDBusArgument& operator<<(QDBusArgument& out, const TransientExec& exec)
{
    out.beginStructure();
    // The order path, argv, ignore-failure gives the "(sasb)" structure. The reading operator
    // below must keep the same order.
    out << exec.Path << exec.Argv << exec.IgnoreFailure;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, TransientExec& exec)
{
    in.beginStructure();
    in >> exec.Path >> exec.Argv >> exec.IgnoreFailure;
    in.endStructure();
    return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const TransientProperty& property)
{
    out.beginStructure();
    // A property is a "(sv)" pair: its name, then its value wrapped as a variant.
    out << property.Name << property.Value;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, TransientProperty& property)
{
    in.beginStructure();
    in >> property.Name >> property.Value;
    in.endStructure();
    return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const TransientAux& aux)
{
    out.beginStructure();
    // An auxiliary unit is "(sa(sv))": its name and its list of properties.
    out << aux.Name << aux.Properties;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, TransientAux& aux)
{
    in.beginStructure();
    in >> aux.Name >> aux.Properties;
    in.endStructure();
    return in;
}

void RegisterTransientUnitTypes()
{
    // Both each struct and its QList are registered, as the call carries arrays of them.
    qDBusRegisterMetaType<TransientExec>();
    qDBusRegisterMetaType<QList<TransientExec>>();
    qDBusRegisterMetaType<TransientProperty>();
    qDBusRegisterMetaType<QList<TransientProperty>>();
    qDBusRegisterMetaType<TransientAux>();
    qDBusRegisterMetaType<QList<TransientAux>>();
}

QDBusMessage StartTransientUnitCall(const TransientService& service)
{
    RegisterTransientUnitTypes();
    TransientExec exec;
    // Command must not be empty. Its first element is the program's path, and it is also repeated
    // as argv[0] in the argument list.
    exec.Path = QString::fromStdString(service.Command.front());
    for (const std::string& argument : service.Command) exec.Argv << QString::fromStdString(argument);
    QList<TransientProperty> properties = {
        {QStringLiteral("Description"), QDBusVariant(QString::fromStdString(service.Description))},
        {QStringLiteral("ExecStart"), QDBusVariant(QVariant::fromValue(QList<TransientExec>{exec}))},
        // Gone once it has run, also when it failed: nothing is left behind.
        {QStringLiteral("CollectMode"), QDBusVariant(QStringLiteral("inactive-or-failed"))},
    };
    if (service.User) {
        // The user is passed as its numeric uid written in decimal.
        properties.push_back({QStringLiteral("User"), QDBusVariant(QString::number(*service.User))});
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kSystemdService, kSystemdPath, kManagerInterface, QStringLiteral("StartTransientUnit"));
    // Besides the mode "fail", the empty auxiliary list is still sent so the call matches the
    // manager's signature.
    call << QString::fromStdString(service.Name) << QStringLiteral("fail") << QVariant::fromValue(properties)
         << QVariant::fromValue(QList<TransientAux>{});
    return call;
}
