#include "board.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "../platform/posix/portable.h"
#include "output_file.h"
#include "uart_wire.h"

namespace kestrow::board {

namespace {

constexpr std::size_t IN_LIMIT = 4096;  // bytes and line events read ahead of the receiver
constexpr int BITS_PER_BYTE = 10;       // start, 8 data, stop

// Whether two UARTs this far apart take each other's bytes as sent, tried on bytes with
// every bit pattern a frame's end can have.
bool within_tolerance(uint32_t a, uint32_t b)
{
    static const uint8_t PROBE[] = {0x00, 0xFF, 0x55, 0xAA, 0x80, 0x7F, 0x01, 0xFE};
    const std::vector<uint8_t> sent(PROBE, PROBE + sizeof PROBE);
    return across_rates(PROBE, sizeof PROBE, a, b) == sent && across_rates(PROBE, sizeof PROBE, b, a) == sent;
}

}  // namespace

Board::Board(Transport &line, const BoardConfig &config, const FaultPlan &faults, EventLog &log, std::FILE *summary)
    : line_(line), config_(config), faults_(faults), noise_(faults), cts_(config.cts_hold), log_(log),
      summary_(summary), rx_(faults_, config.memory, line.rts_rule(),
                             [this](const std::string &text) { log_.record(stamp_, "board", text); })
{
    if (config.baud > 0)
        byte_time_ = std::chrono::nanoseconds(1000000000LL * BITS_PER_BYTE / config.baud);
    turnaround_ = std::chrono::milliseconds(config.turnaround_ms);
}

int Board::run()
{
    // A wait ends when the line's pace says; the default slack (50 us) would let each one
    // end later by up to that, a third of a byte time at 57600 bit/s.
    fine_timer_slack();
    // SIGUSR1 ends the program unless --pause asks for it.
    if (faults_.plan().pause.kind != Place::NOWHERE)
        signals_ = std::make_unique<SignalPipe>(std::initializer_list<int>{SIGTERM, SIGINT, SIGHUP, SIGUSR1});
    else
        signals_ = std::make_unique<SignalPipe>(std::initializer_list<int>{SIGTERM, SIGINT, SIGHUP});
    line_.wake_on(signals_->fd());
    Time now = stamp_ = Clock::now();
    log_.clock();
    log_.record(now, "line", "listening " + line_.where());
    if (!line_.modem_lines() && config_.cts_hold.ms > 0)
        log_.record(now, "line", "no modem lines: --cts-hold has no effect");
    // On disk before the line is told: whoever reads the line from standard output can read
    // the log from its start.
    log_.flush();
    std::fprintf(summary_, "listening on %s\n", line_.where().c_str());
    std::fflush(summary_);
    for (;;) {
        now = stamp_ = Clock::now();
        signals(now);
        step(now);
        log_.flush();
        if (line_gone_)
            return 1;
        if (done_ && (!line_.host_present() || now >= linger_until_))
            return status_;
        line_.wait(timeout(now), want_output_, in_.size() < IN_LIMIT ? IN_LIMIT - in_.size() : 0, *this);
    }
}

void Board::step(Time now)
{
    deliver(now);
    check_quiet(now);
    transmit(now);
    update_cts(now);
}

void Board::line_bytes(const uint8_t *p, std::size_t n)
{
    Time now = Clock::now();
    // Bytes at another rate reach the board's UART as it would take them: at once, as the
    // rate they came at is the one in force when they came.
    std::vector<uint8_t> heard;
    if (garbled()) {
        heard = across_rates(p, n, host_rate_, config_.baud);
        p = heard.data();
        n = heard.size();
    }
    for (std::size_t i = 0; i < n; i++)
        in_.push_back(In{In::BYTE, p[i], false, now, 0});
    in_bytes_ += n;
}

void Board::line_rts(bool up) { in_.push_back(In{In::RTS, 0, up, Clock::now(), 0}); }

void Board::line_note(const std::string &text)
{
    notes_.push_back(text);
    in_.push_back(In{In::NOTE, 0, false, Clock::now(), 0});
}

void Board::line_host(bool present)
{
    if (present)
        host_rate_ = 0;  // a new host has set nothing yet
    in_.push_back(In{In::HOST, 0, present, Clock::now(), 0});
}

void Board::line_rate(uint32_t bps)
{
    host_rate_ = bps;
    in_.push_back(In{In::RATE, 0, false, Clock::now(), bps});
}

bool Board::next_byte_due(Time &at) const
{
    // While an answer is on its way the board takes nothing in: a host that waits for it
    // sends nothing meanwhile, and one that does not is held back by the line's own buffer.
    if (in_.empty() || in_.front().kind != In::BYTE || !out_.empty())
        return false;
    at = std::max(in_.front().arrived, last_in_) + byte_time_;
    return true;
}

void Board::deliver(Time now)
{
    while (!in_.empty()) {
        if (in_.front().kind != In::BYTE) {
            In event = in_.front();
            in_.pop_front();
            apply(event, now);
            continue;
        }
        Time at;
        if (!next_byte_due(at) || at > now)
            return;
        uint8_t byte = in_.front().byte;
        in_.pop_front();
        in_bytes_--;
        last_in_ = at;
        take(byte, at);
    }
}

void Board::take(uint8_t byte, Time at)
{
    // Stamped with the line's time, so that an answer's turnaround shows from the message.
    Time step_time = stamp_;
    stamp_ = at;
    if (done_) {
        log_.rx(at, byte);
    } else {
        if (rx_.in_frame()) {
            uint8_t got = noise_.pass(byte, rx_.messages());
            if (got != byte)
                log_.noise(at, byte, got);
            byte = got;
        }
        log_.rx(at, byte);
        rx_.take(byte);
        // At once, not after the rest of what came with it: a host that waits for its
        // answers can only be held where the byte count says.
        cts_.bytes(++download_bytes_, at);
        update_cts(at);
        collect(at);
    }
    stamp_ = step_time;
}

void Board::apply(const In &event, Time now)
{
    // A line change comes after the bytes before it have reached the receiver, at the
    // line's pace: an answer it lets go leaves as one after the last byte would.
    Time at = std::max(event.arrived, last_in_);
    if (event.kind == In::RTS) {
        log_.record(at, "line", event.on ? "rts up" : "rts down");
        rx_.rts(event.on);
        collect(at);
    } else if (event.kind == In::NOTE) {
        log_.record(at, "line", notes_.front());
        notes_.pop_front();
    } else if (event.kind == In::RATE) {
        judge_rate(event.rate, at);
    } else if (event.on) {
        log_.record(now, "line", "host open");
        download_bytes_ = 0;
        cts_.download_start(now);
        // A new host has been told nothing yet: the first state it hears is the board's.
        if (line_.modem_lines())
            tell_cts(now, !cts_.held(now));
    } else {
        host_gone(now);
    }
}

// One line for each rate a host sets: what a real board at the board's rate would make of it.
void Board::judge_rate(uint32_t host, Time at)
{
    if (host == 0)
        return;
    std::string text = "host at " + std::to_string(host) + " bit/s";
    uint32_t own = config_.baud;
    if (own == 0)
        text += "; the board is unpaced (--baud 0) and takes any rate";
    else if (host == own)
        text += ", as the board";
    else if (within_tolerance(host, own))
        text += ", board at " + std::to_string(own) + ": within what a UART takes";
    else
        text += ", board at " + std::to_string(own) + ": each hears the other's bytes as garbage";
    log_.record(at, "line", text);
}

void Board::host_gone(Time now)
{
    log_.record(now, "line", "host gone");
    // Answers still to go are for nobody; the reports behind them are due now.
    for (Due &d : out_) {
        d.byte = -1;
        d.at = now;
        d.held = d.hang_up = false;
    }
    last_out_ = now;
    rx_.host_gone();
    collect(now);
}

void Board::collect(Time now)
{
    Output o;
    while (rx_.next(o)) {
        Time at = std::max(now, last_out_);
        // A hang-up comes when the answer would have.
        if (o.byte >= 0 || o.hang_up) {
            at += turnaround_ + (o.byte >= 0 ? byte_time_ : std::chrono::nanoseconds(0));
            last_out_ = at;
        }
        // A signal may come before the answer it lets go is due: the receiver holds answers
        // back until the host's RTS says it waits.
        bool held = o.hold && !let_go_early_;
        let_go_early_ &= !o.hold;
        out_.push_back(Due{o.byte, std::move(o.done), at, held, o.hang_up});
    }
}

void Board::transmit(Time now)
{
    want_output_ = false;
    while (!out_.empty() && out_.front().at <= now && !out_.front().held) {
        Due &d = out_.front();
        if (d.hang_up) {
            hang_up(now);
            d.hang_up = false;
        }
        if (d.byte >= 0) {
            if (!send_answer((uint8_t)d.byte)) {
                want_output_ = true;
                return;
            }
            log_.tx(now, (uint8_t)d.byte);
            d.byte = -1;
        }
        if (d.done)
            report(*d.done, now);
        out_.pop_front();
    }
}

// False when the line has no room for it yet. At another rate than the host's, the answer
// reaches it as whatever the host's UART makes of it, which may be nothing; the rare
// garbage byte the line has no room for is lost.
bool Board::send_answer(uint8_t byte)
{
    if (!garbled())
        return line_.send(&byte, 1) != 0;
    std::vector<uint8_t> heard = across_rates(&byte, 1, config_.baud, host_rate_);
    return heard.empty() || line_.send(heard.data(), heard.size()) != 0;
}

void Board::hang_up(Time now)
{
    bool reset = faults_.plan().reset;
    log_.record(now, "line", reset ? "reset" : "hung up");
    if (!line_.hang_up(reset))
        line_gone_ = true;
}

void Board::signals(Time now)
{
    for (int sig : signals_->take()) {
        if (sig == SIGUSR1)
            let_go(now);
        else
            end_by(sig, now);
    }
}

// The log written out whole, with the bytes still on their way to the receiver, then the end
// the signal asks for.
void Board::end_by(int sig, Time now)
{
    for (const In &e : in_)
        if (e.kind == In::BYTE)
            log_.rx(now, e.byte);
    log_.record(now, "board",
                std::string("ended by ") + (sig == SIGTERM  ? "SIGTERM"
                                            : sig == SIGINT ? "SIGINT"
                                                            : "SIGHUP"));
    log_.flush();
    signals_.reset();
    std::raise(sig);
    std::_Exit(128 + sig);
}

// SIGUSR1: the answer held by --pause goes now, or when it is due if that is later.
void Board::let_go(Time now)
{
    for (Due &d : out_) {
        if (d.held) {
            d.held = false;
            d.at = std::max(d.at, now);
            log_.record(now, "board", "SIGUSR1: the held answer goes");
            return;
        }
    }
    let_go_early_ = true;
    log_.record(now, "board", "SIGUSR1: the answer to hold goes when it is due");
}

void Board::report(const Download &d, Time now)
{
    // The image is whole before the summary says so.
    write_image(d);
    std::string line = d.summary();
    std::fprintf(summary_, "%s\n", line.c_str());
    std::fflush(summary_);
    log_.record(now, "summary", line);
    download_bytes_ = 0;
    cts_.download_start(now);
    if (config_.once && !done_) {
        done_ = true;
        status_ = d.complete() ? 0 : 1;
        linger_until_ = now + LINGER;
    }
}

void Board::write_image(const Download &d) const
{
    if (config_.image.empty())
        return;
    // Opened as at the start: a FIFO with no reader is an error, not a board that hangs.
    int fd = open_output(config_.image, true);
    std::FILE *f = fdopen(fd, "wb");
    if (f == nullptr)
        close(fd);
    bool ok = f != nullptr && (d.image.empty() || std::fwrite(d.image.data(), 1, d.image.size(), f) == d.image.size());
    int err = errno;
    if (f != nullptr && std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok)
        throw std::runtime_error("cannot write " + config_.image + ": " + std::strerror(err));
}

void Board::check_quiet(Time now)
{
    if (rx_.wants_idle() && in_bytes_ == 0 && now >= last_in_ + QUIET) {
        log_.record(now, "line", "idle");
        rx_.idle();
        collect(now);
    }
}

void Board::update_cts(Time now)
{
    if (!line_.modem_lines())
        return;
    bool on = !cts_.held(now);
    if (on != cts_on_)
        tell_cts(now, on);
}

void Board::tell_cts(Time now, bool on)
{
    line_.set_cts(on);
    cts_on_ = on;
    log_.record(now, "line", on ? "cts on" : "cts off");
}

WaitTime Board::timeout(Time now) const
{
    Time wake = Time::max();
    Time at;
    if (next_byte_due(at))
        wake = std::min(wake, at);
    if (!out_.empty() && !want_output_ && !out_.front().held)
        wake = std::min(wake, out_.front().at);
    if (rx_.wants_idle() && in_bytes_ == 0)
        wake = std::min(wake, last_in_ + QUIET);
    if (line_.modem_lines() && cts_.next_change(now, at))
        wake = std::min(wake, at);
    if (done_)
        wake = std::min(wake, linger_until_);
    if (wake == Time::max())
        return NO_LIMIT;
    if (wake <= now)
        return WaitTime::zero();
    return std::min<WaitTime>(wake - now, std::chrono::minutes(1));
}

}  // namespace kestrow::board
