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

}  // namespace kestrow
