// The HTTP library with the settings this program is built with. Every
// source that uses httplib includes this header instead of httplib.h, so
// that all of them see the same compile-time settings.
#pragma once

// Large reads from the socket: a transfer moves 64 KiB per read call
// instead of 4 KiB, which keeps uploads close to the speed of the disk.
#define CPPHTTPLIB_RECV_BUFSIZ size_t(65536u)
// poll() instead of select(): sockets above FD_SETSIZE keep working.
#define CPPHTTPLIB_USE_POLL
// A burst of connections (a browser opens several at once) waits in the
// listen queue instead of being refused.
#define CPPHTTPLIB_LISTEN_BACKLOG 128

#include <httplib.h>
