// What "Can not open port" adds for the errors users get stuck on: the serial ports that do
// exist when the named one does not, and the group to join when access is denied.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrow {

// "; serial ports here: ..." or "; to use it, join the group ..."; empty when there is
// nothing useful to add. Reads the file system only: opening a port to probe it would
// raise DTR and reset the board on it.
std::string port_hint(const std::string &path, int err);

// The serial ports under dev: /dev/serial/by-id names first (with the kernel name each is),
// then the call-out devices of macOS (cu.*) and the BSDs (cua*), then ttyUSB*, ttyACM* and
// the ttyS* that sys says have a UART behind them.
std::vector<std::string> serial_ports(const std::string &dev, const std::string &sys);

}  // namespace kestrow
