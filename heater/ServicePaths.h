// Where kalvenord keeps its socket and its state, and where its clients
// look for the socket. The system service gets its folders from systemd
// (RuntimeDirectory=, StateDirectory=: /run/kalvenor, /var/lib/kalvenor);
// run by a user, it uses the user's runtime and state folders.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The socket's name in its folder.
inline const QString ServiceSocketName = QStringLiteral("kalvenord.sock");
// The system service's socket, where clients look last.
inline const QString SystemServiceSocket = QStringLiteral("/run/kalvenor/kalvenord.sock");

// The socket the service listens on: the option when given, else
// $KALVENOR_SOCKET, else $RUNTIME_DIRECTORY/kalvenord.sock (under systemd),
// else $XDG_RUNTIME_DIR/kalvenor/kalvenord.sock, else the system service's.
QString ServiceSocketPath(const QString& option);

// Where a client looks, in order: the option when given (only it), else
// $KALVENOR_SOCKET (only it), else $XDG_RUNTIME_DIR/kalvenor/kalvenord.sock
// and the system service's socket.
QStringList ServiceSocketCandidates(const std::optional<QString>& option);

// The state folder: the option when given, else $STATE_DIRECTORY (under
// systemd), else $XDG_STATE_HOME/kalvenor, else ~/.local/state/kalvenor.
QString ServiceStateDir(const QString& option);
