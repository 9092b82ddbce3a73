#include "platform/bus/SystemBus.h"

#include <atomic>
#include <string>

#include <QDBusError>

#include "platform/log/Log.h"

namespace {

QString NextConnectionName()
{
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("kelvo-system-bus-%1").arg(++counter);
}

QDBusConnection Connect(const QString& name)
{
    const QString address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address.isEmpty()) return QDBusConnection::connectToBus(address, name);
    return QDBusConnection::connectToBus(QDBusConnection::SystemBus, name);
}

}  // namespace

SystemBusConnection::SystemBusConnection(const char* purpose)
    : name_(NextConnectionName()), bus_(Connect(name_))
{
    if (!bus_.isConnected()) {
        const QDBusError error = bus_.lastError();
        LogWarning(std::string("System bus not reachable for ") + purpose + ": " + error.name().toStdString() +
                   " " + error.message().toStdString());
    }
}

SystemBusConnection::~SystemBusConnection()
{
    QDBusConnection::disconnectFromBus(name_);
}
