// The part of connect_tcp that POSIX sockets and Winsock share: resolve the name, try each
// address in turn, and end with "Can not open port" when none takes the connection. Include
// it after the platform's socket headers (netdb.h, ws2tcpip.h): both declare addrinfo and
// getaddrinfo alike, but nothing else of theirs agrees.
#pragma once

#include <cstdint>
#include <string>

#include "../uart/fail.h"
#include "tcp.h"

namespace kestrow {

// What a connect that timed out adds to the system's own words.
inline std::string no_answer() { return " (no answer in " + std::to_string(CONNECT_TIMEOUT_MS / 1000) + " s)"; }

// attempt(address, why) returns a connected socket, or none with why set; resolve_reason(rc)
// words getaddrinfo's failure.
template <typename Socket, typename Attempt, typename ResolveReason>
Socket connect_each(const std::string &port, const std::string &host, uint16_t number, Socket none, Attempt attempt,
                    ResolveReason resolve_reason)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(number).c_str(), &hints, &list);
    if (rc != 0)
        fail_open(port, resolve_reason(rc));
    std::string why;
    Socket s = none;
    for (const addrinfo *a = list; a != nullptr && s == none; a = a->ai_next)
        s = attempt(*a, why);
    freeaddrinfo(list);
    if (s == none)
        fail_open(port, why);
    return s;
}

}  // namespace kestrow
