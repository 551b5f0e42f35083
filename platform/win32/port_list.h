// What "Can not open port" adds when the COM port named is missing or busy: the ones that exist.
#pragma once

#include <string>
#include <vector>

namespace kestrow {

// The COM ports the system knows (the registry's HARDWARE\DEVICEMAP\SERIALCOMM, read only:
// opening a port to probe it would raise DTR and reset the board on it), COM2 before COM10.
std::vector<std::string> com_ports();

// "; serial ports here: COM1, COM3" or "; no serial ports found".
std::string com_ports_hint();

}  // namespace kestrow
