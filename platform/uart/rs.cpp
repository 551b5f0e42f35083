// The rs module wherever COM1's registers are modelled: the line is the one KESTROW_PORT
// names, opened on first touch.
#include "../../serial/rs.h"

#include <cstdlib>
#include <string>

#include "fail.h"
#include "port.h"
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
    auto line = kestrow::open_port(port, cts_ignored);
    // Bytes gathered for the line still go out when the program ends between turnarounds.
    std::atexit(flush_at_exit);
    return line;
}

kestrow::Uart8250 &uart()
{
    static kestrow::Uart8250 com1(open_from_environment);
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
    return is_com1(port) ? uart().read(port - RS_BASE) : 0xFF;
}
