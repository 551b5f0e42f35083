// TCP connections for the network lines, on Winsock. A wait sleeps on the socket's event and
// the console's handle together, so it neither spins nor misses a key.
#include "../net/tcp.h"

// Before anything that brings in windows.h, which would bring in the older winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// Needs winsock2's types.
#include <mstcpip.h>

#include <algorithm>
#include <climits>

#include "../../serial/rsdrv.h"
#include "../line/fail.h"
#include "../line/line.h"
#include "../net/connect_each.h"
#include "../platform.h"
#include "console.h"
#include "win_error.h"

namespace kestrow {

namespace {

constexpr const char *CLOSED = "the server closed the connection";

std::string socket_reason(int err) { return system_reason((DWORD)err); }

void start_winsock(const std::string &port)
{
    static bool started = false;
    if (started)
        return;
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0)
        fail_open(port, socket_reason(rc));
    started = true;
}

class WinTcp : public Tcp {
public:
    WinTcp(SOCKET s, WSAEVENT event) : s_(s), event_(event) {}
    ~WinTcp() override
    {
        closesocket(s_);
        WSACloseEvent(event_);
    }
    WinTcp(const WinTcp &) = delete;
    WinTcp &operator=(const WinTcp &) = delete;

    long send_some(const uint8_t *p, std::size_t n, std::string &why) override;
    long receive_some(uint8_t *p, std::size_t n, std::string &why) override;
    void wait(unsigned events, int timeout_ms, bool keys) override;

private:
    void take_events();

    SOCKET s_;
    WSAEVENT event_;
    // The event reports a change once, and again only after the call that would block: until
    // then these say the socket is still ready.
    bool readable_ = false;
    bool writable_ = true;
};

long WinTcp::send_some(const uint8_t *p, std::size_t n, std::string &why)
{
    int r = ::send(s_, (const char *)p, (int)std::min<std::size_t>(n, INT_MAX), 0);
    if (r >= 0)
        return r;
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
        writable_ = false;
        return 0;
    }
    why = err == WSAESHUTDOWN ? CLOSED : socket_reason(err);
    return -1;
}

long WinTcp::receive_some(uint8_t *p, std::size_t n, std::string &why)
{
    int r = ::recv(s_, (char *)p, (int)std::min<std::size_t>(n, INT_MAX), 0);
    if (r > 0)
        return r;
    if (r == 0) {
        why = CLOSED;
        return -1;
    }
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
        readable_ = false;
        return 0;
    }
    why = socket_reason(err);
    return -1;
}

void WinTcp::wait(unsigned events, int timeout_ms, bool keys)
{
    if (((events & WAIT_INPUT) && readable_) || ((events & WAIT_OUTPUT) && writable_))
        return;
    DWORD longest = INFINITE;
    HANDLE h[2] = {event_, keys ? console_wait_handle(longest) : nullptr};
    DWORD bound = std::min(timeout_ms < 0 ? INFINITE : (DWORD)timeout_ms, longest);
    DWORD r = WaitForMultipleObjects(h[1] != nullptr ? 2 : 1, h, FALSE, bound);
    if (r == WAIT_OBJECT_0)
        take_events();
    else if (r == WAIT_OBJECT_0 + 1)
        console_ready();
    else if (r == WAIT_FAILED)
        fail_port(system_reason(GetLastError()));
}

void WinTcp::take_events()
{
    WSANETWORKEVENTS happened{};
    if (WSAEnumNetworkEvents(s_, event_, &happened) != 0)
        fail_port(socket_reason(WSAGetLastError()));
    // An end or an error counts as input: the receive that finds it tells it.
    if (happened.lNetworkEvents & (FD_READ | FD_CLOSE))
        readable_ = true;
    if (happened.lNetworkEvents & FD_WRITE)
        writable_ = true;
}

// Windows holds the ACK of a lone segment for up to 200 ms, for data to carry it. A server that
// writes an answer in two pieces (a Telnet command, then the byte) with Nagle's algorithm on
// sends the second only once the first is acknowledged: every block would wait that long.
// Where Winsock offers it, every segment is acknowledged at once; where it does not (older
// Windows; Wine 8 answers WSAEOPNOTSUPP) the call fails and nothing changes.
void acknowledge_every_segment(SOCKET s)
{
    DWORD every = 1, unused = 0;
    WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &every, sizeof every, nullptr, 0, &unused, nullptr, nullptr);
}

// Waits for a non-blocking connect for at most limit_ms on the socket's event and the
// console's handle together, as every wait on the line does; 0 or the error it ended with.
int finish_connect(SOCKET s, int limit_ms)
{
    WSAEVENT done = WSACreateEvent();
    if (done == WSA_INVALID_EVENT)
        return WSAGetLastError();
    int err = WSAEventSelect(s, done, FD_CONNECT) == 0 ? WSAETIMEDOUT : WSAGetLastError();
    ULONGLONG deadline = GetTickCount64() + (ULONGLONG)limit_ms;
    while (err == WSAETIMEDOUT) {
        if (console_key(true)) {
            WSACloseEvent(done);
            RSabort(CONNECT_ABANDONED);
        }
        ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            break;
        DWORD longest = INFINITE;
        HANDLE h[2] = {done, console_wait_handle(longest)};
        DWORD r = WaitForMultipleObjects(h[1] != nullptr ? 2 : 1, h, FALSE, std::min((DWORD)(deadline - now), longest));
        if (r == WAIT_OBJECT_0 + 1)
            console_ready();
        if (r == WAIT_FAILED)
            err = (int)GetLastError();
        if (r != WAIT_OBJECT_0)
            continue;
        WSANETWORKEVENTS happened{};
        if (WSAEnumNetworkEvents(s, done, &happened) != 0)
            err = WSAGetLastError();
        else if (happened.lNetworkEvents & FD_CONNECT)
            err = happened.iErrorCode[FD_CONNECT_BIT];
    }
    WSAEventSelect(s, nullptr, 0);
    WSACloseEvent(done);
    return err;
}

SOCKET try_connect(const addrinfo &a, int limit_ms, Attempted &tried)
{
    SOCKET s = socket(a.ai_family, a.ai_socktype, a.ai_protocol);
    if (s == INVALID_SOCKET) {
        tried.why = socket_reason(WSAGetLastError());
        return INVALID_SOCKET;
    }
    u_long nonblocking = 1;
    int err = ioctlsocket(s, FIONBIO, &nonblocking) == 0 ? 0 : WSAGetLastError();
    if (err == 0)
        err = connect(s, a.ai_addr, (int)a.ai_addrlen) == 0 ? 0 : WSAGetLastError();
    if (err == WSAEWOULDBLOCK)
        err = finish_connect(s, limit_ms);
    if (err != 0) {
        closesocket(s);
        tried.why = socket_reason(err);
        tried.no_answer = err == WSAETIMEDOUT;
        return INVALID_SOCKET;
    }
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&one, sizeof one);
    acknowledge_every_segment(s);
    return s;
}

}  // namespace

std::unique_ptr<Tcp> connect_tcp(const std::string &port, const std::string &host, uint16_t number)
{
    start_winsock(port);
    SOCKET s = connect_each(port, host, number, INVALID_SOCKET, try_connect, socket_reason);
    WSAEVENT event = WSACreateEvent();
    if (event == WSA_INVALID_EVENT || WSAEventSelect(s, event, FD_READ | FD_WRITE | FD_CLOSE) != 0) {
        int err = WSAGetLastError();
        closesocket(s);
        fail_open(port, socket_reason(err));
    }
    return std::make_unique<WinTcp>(s, event);
}

}  // namespace kestrow
