/*
 * Picks the socket and state paths by trying sources in a fixed order, where an empty value counts
 * as not set. Paths are only put together as text: no folder is made and nothing is looked up on
 * disk.
 */
#include "heater/ServicePaths.h"

#include <QDir>

namespace {

// An environment variable's value; empty when unset. systemd may list
// several folders, separated by colons: the first is ours.
QString Variable(const char* name)
{
    // "/run/a:/run/b" gives "/run/a".
    return qEnvironmentVariable(name).section(u':', 0, 0);
}

QString UserRuntimeSocket()
{
    const QString runtime = Variable("XDG_RUNTIME_DIR");
    return runtime.isEmpty() ? QString() : runtime + QStringLiteral("/kalvenor/") + ServiceSocketName;
}

} // namespace

QString ServiceSocketPath(const QString& option)
{
    if (!option.isEmpty())
        return option;
    if (const QString given = qEnvironmentVariable("KALVENOR_SOCKET"); !given.isEmpty())
        return given;
    if (const QString systemd = Variable("RUNTIME_DIRECTORY"); !systemd.isEmpty())
        return systemd + u'/' + ServiceSocketName;
    if (const QString user = UserRuntimeSocket(); !user.isEmpty())
        return user;
    return SystemServiceSocket;
}

QStringList ServiceSocketCandidates(const std::optional<QString>& option)
{
    // An option that is given but empty still counts here, unlike in ServiceSocketPath, which
    // tests for empty text.
    if (option)
        return {*option};
    if (const QString given = qEnvironmentVariable("KALVENOR_SOCKET"); !given.isEmpty())
        return {given};
    QStringList candidates;
    if (const QString user = UserRuntimeSocket(); !user.isEmpty())
        candidates << user;
    // Added whether or not there is a user socket, so the list holds at least this path.
    candidates << SystemServiceSocket;
    return candidates;
}

QString ServiceStateDir(const QString& option)
{
    if (!option.isEmpty())
        return option;
    if (const QString systemd = Variable("STATE_DIRECTORY"); !systemd.isEmpty())
        return systemd;
    if (const QString state = qEnvironmentVariable("XDG_STATE_HOME"); !state.isEmpty())
        return state + QStringLiteral("/kalvenor");
    return QDir::homePath() + QStringLiteral("/.local/state/kalvenor");
}
