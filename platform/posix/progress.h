// The status line's text while blocks go out.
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

}  // namespace kestrow
