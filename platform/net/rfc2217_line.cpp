#include "rfc2217_line.h"

#include <algorithm>
#include <chrono>

#include "../../serial/rsdrv.h"
#include "../line/fail.h"
#include "../platform.h"
#include "connecting.h"

namespace kestrow {

namespace {

constexpr std::size_t READ_CHUNK = 4096;
// More data than this before the server has even agreed to the option is not a serial port.
constexpr std::size_t MAX_EARLY = 65536;

// 3000 as "3 s", 250 as "0.25 s": the time as the user would have written it.
std::string seconds_text(int ms)
{
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        std::string frac = std::to_string(1000 + ms % 1000).substr(1);
        frac.erase(frac.find_last_not_of('0') + 1);
        text += "." + frac;
    }
    return text + " s";
}

}  // namespace

// ign_set_control asks for what kestrow always does, and logging has nothing to act on: a
// download's output is its transcript (the manual says so).
std::unique_ptr<Rfc2217Line> Rfc2217Line::open(const std::string &port, const std::string &host, uint16_t number,
                                               bool need_modem_state, const PortOptions &options)
{
    std::unique_ptr<Rfc2217Line> line(new Rfc2217Line(connect_tcp(port, host, number)));
    line->polling_ = options.poll_modem && need_modem_state;
    // KESTROW_TIMEOUT bounds this wait, and the answer to the rate, as it bounds the connect before it.
    int64_t limit_ms = options.timeout_ms > 0 ? options.timeout_ms : OPEN_TIMEOUT_MS;
    int64_t whole_ms = connect_limit_ms();
    line->port_ = port;
    line->timeout_ms_ = (int)(whole_ms > 0 ? std::min(limit_ms, whole_ms) : limit_ms);
    line->start(port, need_modem_state, line->timeout_ms_);
    return line;
}

// Waits, for a bounded time, until the server has taken the COM port option and, unless
// CTS is ignored, told its modem state. RFC 2217 does not oblige a server to report the
// state before it changes, but CTS gates every byte: sending without it could overrun the
// board, and waiting for it without a limit would hang with no word of why. ser2net and
// pyserial's server both report at once, so a server silent for seconds is told to the
// user, with the way round it.
void Rfc2217Line::start(const std::string &port, bool need_modem_state, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const std::string secs = seconds_text(timeout_ms);
    flush_out();
    while (!client_.agreed() || (need_modem_state && !client_.modem_state_known())) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !client_.agreed())
            fail_open(port, "no answer to the COM port option in " + secs + " (is it an RFC 2217 server?)");
        if (left.count() <= 0)
            fail_open(port,
                      "the server sent no modem state (CTS) in " + secs + "; KESTROW_CTS=ignore sends without CTS");
        // Part of connecting: a key abandons it, as it does the connect.
        int wait_ms = client_.agreed() ? poll((int)left.count()) : (int)left.count();
        unsigned events = client_.output().empty() ? WAIT_INPUT : WAIT_INPUT | WAIT_OUTPUT;
        tcp().wait(events, wait_ms, true);
        if (console_key(true))
            RSabort(CONNECT_ABANDONED);
        take_early_input(port);
        flush_out();
    }
}

void Rfc2217Line::take_early_input(const std::string &port)
{
    uint8_t raw[READ_CHUNK];
    std::string why;
    long r = tcp().receive_some(raw, sizeof raw, why);
    if (r < 0)
        fail_open(port, why);
    std::size_t had = early_.size();
    early_.resize(had + (std::size_t)r);
    early_.resize(had + client_.receive(raw, (std::size_t)r, early_.data() + had));
    if (!client_.fault().empty())
        fail_open(port, client_.fault());
    if (early_.size() > MAX_EARLY)
        fail_open(port, "the server sent data but no answer to the COM port option");
}

void Rfc2217Line::flush_out()
{
    std::vector<uint8_t> &out = client_.output();
    if (out.empty())
        return;
    std::string why;
    long r = tcp().send_some(out.data(), out.size(), why);
    if (r < 0)
        fail_port(why);
    out.erase(out.begin(), out.begin() + r);
}

// With poll_modem: asks for the modem state when the last request is POLL_MS old, and
// returns how long a wait of timeout_ms (-1: no limit) may last so the next is not late.
int Rfc2217Line::poll(int timeout_ms)
{
    if (!polling_)
        return timeout_ms;
    auto now = std::chrono::steady_clock::now();
    if (now >= next_poll_) {
        client_.request_modem_state();
        next_poll_ = now + std::chrono::milliseconds(POLL_MS);
    }
    int due = (int)std::chrono::duration_cast<std::chrono::milliseconds>(next_poll_ - now).count() + 1;
    return timeout_ms < 0 ? due : std::min(timeout_ms, due);
}

void Rfc2217Line::configure(const LineSettings &s)
{
    client_.configure(s);
    flush_out();
    if (s.baud != 0)
        await_rate();
}

// The server answers SET-BAUDRATE with the rate it set (ser2net and pyserial's PortManager
// both do): before any byte goes out, another rate, or no answer in the time the opening had,
// refuses the port. A board at another rate than the line's never answers, or answers garbage.
void Rfc2217Line::await_rate()
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    while (!client_.rate_answered() && client_.fault().empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            fail_open(port_, "no answer to the rate asked (SET-BAUDRATE) in " + seconds_text(timeout_ms_));
        unsigned events = client_.output().empty() ? WAIT_INPUT : WAIT_INPUT | WAIT_OUTPUT;
        tcp().wait(events, (int)left.count(), false);
        take_early_input(port_);
        flush_out();
    }
    if (!client_.fault().empty())
        fail_open(port_, client_.fault());
}

void Rfc2217Line::set_control(bool dtr, bool rts)
{
    client_.set_control(dtr, rts);
    flush_out();
}

uint8_t Rfc2217Line::modem_status() { return client_.modem_state_known() ? client_.modem_state() : 0; }

std::size_t Rfc2217Line::send(const uint8_t *p, std::size_t n)
{
    poll(-1);
    flush_out();
    if (!client_.output().empty())
        return 0;  // the socket is full: take nothing more until it drains
    client_.send(p, n);
    flush_out();
    return n;
}

std::size_t Rfc2217Line::receive(uint8_t *p, std::size_t n)
{
    if (!early_.empty()) {
        std::size_t k = std::min(n, early_.size());
        std::copy(early_.begin(), early_.begin() + (long)k, p);
        early_.erase(early_.begin(), early_.begin() + (long)k);
        return k;
    }
    flush_out();
    uint8_t raw[READ_CHUNK];
    std::string why;
    long r = tcp().receive_some(raw, std::min(n, sizeof raw), why);
    if (r < 0)
        fail_port(why);
    std::size_t k = client_.receive(raw, (std::size_t)r, p);
    if (!client_.fault().empty())
        fail_port(client_.fault());
    flush_out();  // answers to what came
    return k;
}

void Rfc2217Line::wait(unsigned events, int timeout_ms)
{
    if ((events & WAIT_INPUT) && !early_.empty())
        return;
    timeout_ms = poll(timeout_ms);
    flush_out();
    if (!client_.output().empty())
        events |= WAIT_OUTPUT;
    SocketLine::wait(events, timeout_ms);
    flush_out();
}

}  // namespace kestrow
