// A TCP connection to a network serial server. The socket calls are each platform's own
// (platform/posix/tcp.cpp, platform/win32/tcp.cpp); what the lines do with the bytes is
// shared (socket_line, rfc2217_line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrow {

// How long each address a host name resolves to has to take the connection; KESTROW_TIMEOUT,
// when set, bounds the whole connect.
constexpr int CONNECT_TIMEOUT_MS = 5000;

class Tcp {
public:
    virtual ~Tcp() = default;

    // Non-blocking: how many bytes went or came, 0 when none can now; -1 with why set when
    // the connection has failed or the server has closed it.
    virtual long send_some(const uint8_t *p, std::size_t n, std::string &why) = 0;
    virtual long receive_some(uint8_t *p, std::size_t n, std::string &why) = 0;
    // Sleeps until the connection may have input (WAIT_INPUT: an end or an error counts,
    // the next receive tells it) or room (WAIT_OUTPUT), timeout_ms passes (-1: no limit),
    // or, with keys, a key is waiting on the console.
    virtual void wait(unsigned events, int timeout_ms, bool keys) = 0;
};

// Connects to host:number, trying each address the name resolves to, each for at most
// CONNECT_TIMEOUT_MS and all within KESTROW_TIMEOUT; ends the program with "Can not open
// port" (port as the user typed it) when none takes it, and as a key abandons any wait
// (CONNECT_ABANDONED) when one is pressed meanwhile. Every message on these lines is short and waits for its answer, so
// the connection never holds one back to fill a segment (TCP_NODELAY).
std::unique_ptr<Tcp> connect_tcp(const std::string &port, const std::string &host, uint16_t number);

}  // namespace kestrow
