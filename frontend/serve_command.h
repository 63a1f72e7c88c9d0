// kestrel serve: the host window kept alive behind a Unix socket, answering
// a companion program's requests one at a time (frontend/serve_protocol.h).
#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>

int serve_command(int argc, char** argv);

// Whether the peer of a connected Unix socket runs as own_uid (SO_PEERCRED);
// false too when its credentials cannot be read.
bool serve_peer_allowed(int fd, uid_t own_uid);

// The socket's path without --socket: "$XDG_RUNTIME_DIR/kestrel.sock", or
// where that is unset (or not absolute) "/tmp/kestrel-UID/kestrel.sock" in a
// private directory (created with mode 0700; an existing one must be ours, a
// real directory and closed to others). "" with the reason when neither will do.
std::string serve_default_socket_path(std::string* error);

// What the signal handlers reach: SIGINT, SIGTERM and SIGHUP write to the
// pipe that the server polls, and it ends cleanly.
struct ServeSignals {
    volatile std::sig_atomic_t write_fd = -1;
};
extern ServeSignals serve_signals;
void reset_serve_signals();
