/*
 * Splits an address into host and port text, builds the stricter listening check on that split,
 * and recognises loopback hosts by their text alone, without a name lookup.
 */
#include "service/WebOptions.h"

#include <arpa/inet.h>
#include <netinet/in.h>

bool SplitHostPort(const QString& text, QString& host, QString& port)
{
    QString rest;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0)
            return false;
        host = text.mid(1, close - 1);
        rest = text.mid(close + 1);
    } else {
        // An unbracketed ::1 splits at its first colon into an empty host and the port ":1", which
        // the digit check refuses.
        const qsizetype colon = text.indexOf(u':');
        host = colon < 0 ? text : text.left(colon);
        rest = colon < 0 ? QString() : text.mid(colon);
    }
    if (!rest.isEmpty() && !rest.startsWith(u':'))
        return false;
    port = rest.mid(1);
    for (const QChar c : port)
        if (c < u'0' || c > u'9')
            return false;
    // "host:" leaves rest as ":" with an empty port, and fails here.
    return !host.isEmpty() && (rest.isEmpty() || !port.isEmpty());
}

bool SplitListen(const QString& text, QString& host, int& port)
{
    QString portText;
    if (!SplitHostPort(text, host, portText) || portText.isEmpty())
        return false;
    bool ok = false;
    port = portText.toInt(&ok);
    return ok && port >= 1 && port <= 65535;
}

bool IsLoopbackHost(const QString& host)
{
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0 || host == u"::1")
        return true;
    in_addr four{};
    const QByteArray bytes = host.toLatin1();
    return ::inet_pton(AF_INET, bytes.constData(), &four) == 1 && (ntohl(four.s_addr) >> 24) == 127;
}
