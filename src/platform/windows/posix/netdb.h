/* The Windows build's stand-in for a POSIX socket header: Winsock declares what it holds. */
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>
