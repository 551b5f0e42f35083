// The system's reason for a Windows error code, as the error lines show it.
#pragma once

#include <windows.h>

#include <string>

namespace kestrow {

std::string system_reason(DWORD err);

// The reason a COM port's I/O failed with err: where the port has gone (an adapter unplugged,
// the far end of a pty closed) the Linux build's words, "the line hung up", whatever error
// code the driver chose for it; else the system's text.
std::string line_reason(DWORD err);

}  // namespace kestrow
