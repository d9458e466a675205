// The web page's options ([web] in kalvenord.conf, --web) and the checks of
// its listening address.
#pragma once

#include <QString>

struct WebOptions {
    QString listen;       // HOST:PORT; empty: no web page
    QString passwordHash; // $argon2id$...; empty: no password (loopback only)
    QString certFile;     // TLS when both are set
    QString keyFile;

    bool Enabled() const { return !listen.isEmpty(); }
    bool Tls() const { return !certFile.isEmpty() && !keyFile.isEmpty(); }
};

// "HOST", "HOST:PORT", "[IPV6]", "[IPV6]:PORT" (a listening address, or an
// HTTP request's Host): the host and the port (empty when there is none);
// false if it is none of those forms: a '[' without its ']', anything after
// the ']' but ":PORT", a port that is not digits, a ':' in a host without
// brackets, no host.
bool SplitHostPort(const QString& text, QString& host, QString& port);
// "HOST:PORT", "[::1]:PORT": host and port (1..65535); false if it is not
// that form.
bool SplitListen(const QString& text, QString& host, int& port);
// Whether host is this machine only (127.0.0.0/8, ::1, localhost).
bool IsLoopbackHost(const QString& host);
