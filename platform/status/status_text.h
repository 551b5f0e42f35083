// What the status line says, on every build that draws one; only the drawing is the platform's.
#pragma once

#include <cstdint>
#include <string>

namespace kestrow {

struct ProgressState {
    uint32_t done;       // blocks the board has accepted
    uint32_t pcktnum;    // blocks in all
    uint32_t flen;       // bytes in all
    uint32_t resends;    // blocks sent again so far
    uint64_t sent;       // bytes accepted since the clock started
    int64_t elapsed_ms;  // since the first block went out
};

// "37/192 blocks  4.6 KiB of 24.0 KiB  19%  5.6 KiB/s  0:03 left  1 resend"; the rate and
// time left once there is half a second to measure them on.
std::string progress_text(const ProgressState &p);

enum class Awaited { Answer, ClearToSend };

// "waiting for the board's answer on COM1, press any key to abandon"; the key hint only where a
// person at the console can press one.
std::string wait_text(Awaited what, const std::string &port, bool keys);

// KESTROW_PROGRESS: false for "off"; true for "auto", empty or unset, where the platform's own
// rule decides. Anything else ends the program with the rule, exit status 2: call it before
// the port is touched.
bool progress_allowed();

}  // namespace kestrow
