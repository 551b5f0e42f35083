// kestrow-target's command line.
#pragma once

#include <stdexcept>
#include <string>

#include "board.h"
#include "faults.h"
#include "tcp_transport.h"

namespace kestrow::board {

struct Options {
    bool help = false;
    bool version = false;
    bool pty = false;
    bool tcp = false;  // one of the TCP lines, below
    TcpLine tcp_line = TcpLine::Raw;
    uint16_t tcp_port = 0;
    std::string listen = "127.0.0.1";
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
const char *version();  // the line --version shows

}  // namespace kestrow::board
