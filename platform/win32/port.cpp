// The lines of the Windows build: COM ports by name, and network ports.
#include "../platform.h"

#include <cctype>

#include "../line/fail.h"
#include "../net/open_line.h"
#include "com_line.h"
#include "console.h"

namespace kestrow {

namespace {

constexpr std::size_t MAX_COM_DIGITS = 5;

bool starts_with_nocase(const std::string &s, std::size_t at, const char *prefix)
{
    for (std::size_t i = 0; prefix[i] != '\0'; i++) {
        if (at + i >= s.size() || std::toupper((unsigned char)s[at + i]) != prefix[i])
            return false;
    }
    return true;
}

// COM3, com3 or \\.\COM3: the port's number; 0 when the name is none of these.
unsigned com_number(const std::string &name)
{
    std::size_t at = starts_with_nocase(name, 0, "\\\\.\\") ? 4 : 0;
    if (!starts_with_nocase(name, at, "COM"))
        return 0;
    std::string digits = name.substr(at + 3);
    if (digits.empty() || digits.size() > MAX_COM_DIGITS || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return (unsigned)std::stoul(digits);
}

}  // namespace

const char *default_port() { return "COM1"; }

unsigned long times_resumed() { return 0; }  // a Windows console program is not stopped

std::unique_ptr<Line> open_port(const std::string &port, bool cts_ignored) { return open_line(port, cts_ignored); }

std::unique_ptr<Line> open_device(const std::string &port, const std::string &path)
{
    unsigned com = com_number(path);
    if (com == 0)
        fail_open(port, "not a COM port name (COM1, COM2, ...)");
    return ComLine::open(port, com);
}

}  // namespace kestrow
