#include "ui/Style.h"

#include <QApplication>
#include <QFile>

// The panel is a static library: its resources must be registered by hand.
// (Outside any namespace, as the registration function is global.)
static void InitResources()
{
    static const bool done = [] {
        Q_INIT_RESOURCE(resources);
        return true;
    }();
    (void)done;
}

bool ApplyStyle(const QString& name)
{
    InitResources();
    QString file = name;
    file.remove(QLatin1Char(' '));
    QFile sheet(QStringLiteral(":/styles/") + file + QStringLiteral(".qss"));
    if (file.isEmpty() || !sheet.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    qApp->setStyleSheet(QString::fromUtf8(sheet.readAll()));
    return true;
}
