// A benchmark's numeric command-line option: "--name value".
#pragma once

#include <QString>
#include <QStringList>

// The number after name in args; fallback when name is not there or has
// nothing after it.
inline double Option(const QStringList& args, const QString& name, double fallback)
{
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args[at + 1].toDouble() : fallback;
}
