// KESTROW_REPORT=FILE: one JSON object for every run that touched the port, however it
// ended, for the program that runs kestrow to read (a farm's job, a CI step). The counts
// come from the board's answers as the driver reads them, in the order the protocol has
// them: three headers, a block answer per frame, the completion byte.
#pragma once

#include <cstdint>
#include <string>

namespace kestrow {

// The port is about to be opened: from now on the run is reported.
void report_port(const std::string &port);
// A byte the driver read from the line.
void report_answer(uint8_t byte);

// What the report counts, and the object made from it.
struct Tally {
    uint32_t baud = 0;        // the line rate asked for, bit/s
    uint32_t size = 0, load_address = 0;
    uint32_t blocks = 0;      // in the file
    uint32_t accepted = 0;    // blocks the board took
    uint32_t resends = 0;     // block answers that asked for the block again
    bool refused[3] = {};     // start id, load address, size
    uint32_t answers = 0;
    void answer(uint8_t byte);
};
// Renders the object into out (size bytes, no allocation: a signal handler may call it);
// returns its length, or 0 when it did not fit.
std::size_t render_report(char *out, std::size_t size, const Tally &t, const std::string &port_json,
                          const std::string &file_json, const char *result, int exit_status, int64_t elapsed_ms);

}  // namespace kestrow
