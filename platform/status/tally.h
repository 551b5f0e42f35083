// The download as its events tell it (Told, download/kestrow.h): what the progress line shows
// and the run report counts.
#pragma once

#include <cstdint>

namespace kestrow {

struct Tally {
    uint32_t baud = 0;  // the line rate asked for, bit/s
    uint32_t size = 0, load_address = 0;
    uint32_t blocks = 0;    // in the file
    uint32_t accepted = 0;  // blocks the board took
    uint32_t resends = 0;   // block answers that asked for the block again
    bool refused[3] = {};   // start id, load address, size
    int phase = -1;         // PHASE_*, once begun
    void told(int event, uint32_t value, int answer);
};

// The program's one tally, fed by Told (platform/status/progress.cpp).
Tally &download_tally();

}  // namespace kestrow
