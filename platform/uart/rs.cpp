// The rs module wherever COM1's registers are modelled: the line is the one KESTROW_PORT
// names, opened on first touch.
#include "../../serial/rs.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../serial/status.h"
#include "../run/ending.h"
#include "fail.h"
#include "port.h"
#include "report.h"
#include "stall.h"
#include "uart8250.h"

namespace {

constexpr int EXIT_FLUSH_MS = 2000;

kestrow::Uart8250 &uart();

void flush_at_exit()
{
    if (!kestrow::line_failed())
        uart().flush(EXIT_FLUSH_MS);
}

std::unique_ptr<kestrow::Line> open_from_environment()
{
    const char *env = std::getenv("KESTROW_PORT");
    std::string port = (env != nullptr && *env != '\0') ? env : kestrow::default_port();
    const char *cts = std::getenv("KESTROW_CTS");
    bool cts_ignored = cts != nullptr && *cts != '\0';
    if (cts_ignored && std::string(cts) != "ignore")
        kestrow::fail_open(port, "KESTROW_CTS must be 'ignore' or unset, not '" + std::string(cts) + "'");
    kestrow::report_port(port);
    auto line = kestrow::open_port(port, cts_ignored);
    // Bytes gathered for the line still go out when the program ends between turnarounds.
    kestrow::at_end_first(flush_at_exit);
    return line;
}

int64_t monotonic_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Read at the first register access, before the line is opened: a bad value never touches it.
kestrow::Uart8250::StallLimit stall_from_environment()
{
    const char *env = std::getenv("KESTROW_TIMEOUT");
    int64_t ms = kestrow::parse_stall_limit(env);
    if (ms < 0) {
        std::printf("%s, not '%s'\n", kestrow::STALL_LIMIT_RULE, kestrow::printable(env).c_str());
        kestrow::end_run(ST_USAGE);
    }
    return {ms, monotonic_ms, [ms](kestrow::Stalled what) { kestrow::fail_timeout(kestrow::stall_message(what, ms)); },
            kestrow::times_resumed};
}

kestrow::Uart8250 &uart()
{
    static kestrow::Uart8250 com1(open_from_environment, stall_from_environment());
    return com1;
}

bool is_com1(int port) { return port >= RS_BASE && port < RS_BASE + 8; }

}  // namespace

void out_port(int port, int value)
{
    if (is_com1(port))
        uart().write(port - RS_BASE, (uint8_t)value);
}

int in_port(int port)
{
    if (!is_com1(port))
        return 0xFF;
    uint8_t v = uart().read(port - RS_BASE);
    // The driver reads the data register only for a byte that came: the board's answers.
    if (port == RS_DATA)
        kestrow::report_answer(v);
    return v;
}
