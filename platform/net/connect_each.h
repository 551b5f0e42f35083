// The part of connect_tcp that POSIX sockets and Winsock share: resolve the name, try each
// address in turn within the whole connect's limit, and end with "Can not open port" when
// none takes the connection. Include it after the platform's socket headers (netdb.h,
// ws2tcpip.h): both declare addrinfo, getaddrinfo and getnameinfo alike, but nothing else of
// theirs agrees.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "../uart/fail.h"
#include "connecting.h"
#include "tcp.h"

namespace kestrow {

inline std::string numeric_address(const addrinfo &a)
{
    char text[NI_MAXHOST] = "?";
    getnameinfo(a.ai_addr, (socklen_t)a.ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    return text;
}

// attempt(address, limit_ms, tried) returns a connected socket, or none with tried's why
// (and no_answer, waited_ms) set; it ends the program as a key abandons a wait.
// resolve_reason(rc) words getaddrinfo's failure.
template <typename Socket, typename Attempt, typename ResolveReason>
Socket connect_each(const std::string &port, const std::string &host, uint16_t number, Socket none, Attempt attempt,
                    ResolveReason resolve_reason)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    auto elapsed_ms = [start] {
        return (int64_t)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    const int64_t limit_ms = connect_limit_ms();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(number).c_str(), &hints, &list);
    if (rc != 0)
        fail_open(port, resolve_reason(rc));
    std::vector<Attempted> tried;
    std::size_t untried = 0;
    Socket s = none;
    bool spent = false;  // an attempt had the rest of the limit and no answer in it
    for (const addrinfo *a = list; a != nullptr; a = a->ai_next) {
        int64_t may = spent ? 0 : attempt_limit_ms(limit_ms, elapsed_ms());
        if (s != none || may == 0) {
            untried += s == none;
            continue;
        }
        Attempted t;
        t.address = numeric_address(*a);
        t.waited_ms = may;
        s = attempt(*a, (int)may, t);
        if (s == none)
            tried.push_back(t);
        spent = t.no_answer && may < CONNECT_TIMEOUT_MS;
    }
    freeaddrinfo(list);
    if (s == none)
        fail_open(port, connect_failure(tried, untried, elapsed_ms(), limit_ms));
    return s;
}

}  // namespace kestrow
