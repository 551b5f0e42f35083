// The rate of a tty, in bit/s, read and set through whatever the system offers: Linux's
// termios2 for any rate (tty_rate_termios2.cpp), the standard rates elsewhere
// (tty_rate_posix.cpp). The build picks the file.
#pragma once

#include <cstdint>

namespace kestrow::board {

// The rate the tty sends at; 0 when it is hung up (B0) or the rate cannot be told.
uint32_t tty_rate(int fd);
// Sets both directions to bps; false where the system cannot run at that rate.
bool set_tty_rate(int fd, uint32_t bps);

}  // namespace kestrow::board
