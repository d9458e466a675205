#include "service/WebOptions.h"

#include <arpa/inet.h>
#include <netinet/in.h>

bool SplitListen(const QString& text, QString& host, int& port)
{
    QString rest;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0 || text.mid(close + 1, 1) != u":")
            return false;
        host = text.mid(1, close - 1);
        rest = text.mid(close + 2);
    } else {
        const qsizetype colon = text.lastIndexOf(u':');
        if (colon < 0 || text.count(u':') != 1)
            return false;
        host = text.left(colon);
        rest = text.mid(colon + 1);
    }
    bool ok = false;
    port = rest.toInt(&ok);
    return ok && !host.isEmpty() && port >= 1 && port <= 65535;
}

bool IsLoopbackHost(const QString& host)
{
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0 || host == u"::1")
        return true;
    in_addr four{};
    const QByteArray bytes = host.toLatin1();
    return ::inet_pton(AF_INET, bytes.constData(), &four) == 1 && (ntohl(four.s_addr) >> 24) == 127;
}
