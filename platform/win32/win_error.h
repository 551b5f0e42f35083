// The system's reason for a Windows error code, as the error lines show it.
#pragma once

#include <windows.h>

#include <string>

namespace kestrow {

std::string system_reason(DWORD err);

}  // namespace kestrow
