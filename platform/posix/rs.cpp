// The rs module on POSIX: COM1's registers, modelled, with the line named by KESTROW_PORT.
#include "../../serial/rs.h"

#include <cstdlib>
#include <string>

#include "../uart/fail.h"
#include "../uart/uart8250.h"
#include "open_line.h"
#include "wait_notice.h"

namespace {

constexpr const char *DEFAULT_PORT = "/dev/ttyS0";  // COM1
constexpr int EXIT_FLUSH_MS = 2000;

kestrow::Uart8250 &uart();

void flush_at_exit()
{
    if (!kestrow::line_failed())
        uart().flush(EXIT_FLUSH_MS);
}

std::unique_ptr<kestrow::Line> open_port()
{
    const char *env = std::getenv("KESTROW_PORT");
    std::string port = (env != nullptr && *env != '\0') ? env : DEFAULT_PORT;
    const char *cts = std::getenv("KESTROW_CTS");
    bool cts_ignored = cts != nullptr && *cts != '\0';
    if (cts_ignored && std::string(cts) != "ignore")
        kestrow::fail_open(port, "KESTROW_CTS must be 'ignore' or unset, not '" + std::string(cts) + "'");
    auto line = kestrow::watch_waits(kestrow::open_line(port, cts_ignored));
    // Bytes gathered for the line still go out when the program ends between turnarounds.
    std::atexit(flush_at_exit);
    return line;
}

kestrow::Uart8250 &uart()
{
    static kestrow::Uart8250 com1(open_port);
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
