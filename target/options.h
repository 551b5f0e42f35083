// kestrow-target's command line.
#pragma once

#include <stdexcept>
#include <string>

#include "board.h"
#include "faults.h"

namespace kestrow::target {

struct Options {
    bool help = false;
    bool pty = false;
    std::string log;
    BoardConfig board;
    FaultPlan faults;
};

// A command line that cannot be served; what() is the one line to show.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Options parse_options(int argc, char **argv);
const char *usage();

}  // namespace kestrow::target
