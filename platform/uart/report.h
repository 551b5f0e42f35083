// KESTROW_REPORT=FILE: one JSON object for every run that touched the port, however it
// ended, for the program that runs kestrow to read (a farm's job, a CI step). The counts
// are the download's own, as it tells them (Told).
#pragma once

#include <cstdint>
#include <string>

#include "../status/tally.h"

namespace kestrow {

// The port is about to be opened: from now on the run is reported.
void report_port(const std::string &port);
// What the report counts: the download's tally (../status/tally.h).
// Renders the object into out (size bytes, no allocation: a signal handler may call it);
// returns its length, or 0 when it did not fit.
std::size_t render_report(char *out, std::size_t size, const Tally &t, const std::string &port_json,
                          const std::string &file_json, const char *result, int exit_status, int64_t elapsed_ms);

}  // namespace kestrow
