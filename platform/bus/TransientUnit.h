// systemd's StartTransientUnit on the bus: its argument types as QtDBus
// marshals them, so that the window and the tests' stand-in manager speak
// the manager's own signature, "ssa(sv)a(sa(sv))" (name, mode, properties,
// auxiliary units), with ExecStart as "a(sasb)" (path, argv, ignore failure).
// Internal to platform/bus and its tests.
#pragma once

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include "platform/bus/ServiceControl.h"

struct TransientExec {
    QString Path;
    QStringList Argv;
    bool IgnoreFailure = false;
};

struct TransientProperty {
    QString Name;
    QDBusVariant Value;
};

struct TransientAux {
    QString Name;
    QList<TransientProperty> Properties;
};

Q_DECLARE_METATYPE(TransientExec)
Q_DECLARE_METATYPE(TransientProperty)
Q_DECLARE_METATYPE(TransientAux)

QDBusArgument& operator<<(QDBusArgument& out, const TransientExec& exec);
const QDBusArgument& operator>>(const QDBusArgument& in, TransientExec& exec);
QDBusArgument& operator<<(QDBusArgument& out, const TransientProperty& property);
const QDBusArgument& operator>>(const QDBusArgument& in, TransientProperty& property);
QDBusArgument& operator<<(QDBusArgument& out, const TransientAux& aux);
const QDBusArgument& operator>>(const QDBusArgument& in, TransientAux& aux);

// Registers the types with QtDBus (any thread, again and again).
void RegisterTransientUnitTypes();

// The StartTransientUnit call for `service` (mode "fail": a unit of that
// name already there is not replaced).
QDBusMessage StartTransientUnitCall(const TransientService& service);
