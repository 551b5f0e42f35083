#include "win_error.h"

namespace kestrow {

std::string system_reason(DWORD err)
{
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, text,
                             sizeof text, nullptr);
    std::string why(text, n);
    // The texts end in a full stop and CRLF; on one line after a colon they read better without.
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ' || why.back() == '.'))
        why.pop_back();
    if (why.empty())
        why = "system error " + std::to_string(err);
    return why;
}

std::string line_reason(DWORD err)
{
    switch (err) {
    case ERROR_BROKEN_PIPE:           // Wine, a pty whose other end has closed
    case ERROR_NOT_READY:             // Wine, the same, seen by another call
    case ERROR_DEVICE_NOT_CONNECTED:  // usbser and most USB bridges, unplugged
    case ERROR_DEVICE_REMOVED:
    case ERROR_HANDLE_EOF: return "the line hung up";
    default: return system_reason(err);
    }
}

}  // namespace kestrow
