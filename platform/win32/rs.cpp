// The rs module on Windows: COM1's registers, modelled, with the line named by KESTROW_PORT.
#include "../../serial/rs.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "../uart/fail.h"
#include "../uart/uart8250.h"
#include "com_line.h"

namespace {

constexpr const char *DEFAULT_PORT = "COM1";
constexpr int EXIT_FLUSH_MS = 2000;
constexpr std::size_t MAX_COM_DIGITS = 5;

kestrow::Uart8250 &uart();

void flush_at_exit()
{
    if (!kestrow::line_failed())
        uart().flush(EXIT_FLUSH_MS);
}

bool starts_with_nocase(const std::string &s, std::size_t at, const char *prefix)
{
    for (std::size_t i = 0; prefix[i] != '\0'; i++) {
        if (at + i >= s.size() || std::toupper((unsigned char)s[at + i]) != prefix[i])
            return false;
    }
    return true;
}

// COM3, com3 or \\.\COM3: the port's number; 0 when the name is none of these.
unsigned com_number(const std::string &port)
{
    std::size_t at = starts_with_nocase(port, 0, "\\\\.\\") ? 4 : 0;
    if (!starts_with_nocase(port, at, "COM"))
        return 0;
    std::string digits = port.substr(at + 3);
    if (digits.empty() || digits.size() > MAX_COM_DIGITS || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return (unsigned)std::stoul(digits);
}

// The one place that knows the kinds of port: it reads the port string and opens that line.
std::unique_ptr<kestrow::Line> open_line(const std::string &port)
{
    unsigned com = com_number(port);
    if (com == 0)
        kestrow::fail_open(port, "not a COM port name (COM1, COM2, ...)");
    return kestrow::ComLine::open(port, com);
}

std::unique_ptr<kestrow::Line> open_port()
{
    const char *env = std::getenv("KESTROW_PORT");
    auto line = open_line((env != nullptr && *env != '\0') ? env : DEFAULT_PORT);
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
