// A simulated board on a pty that takes bytes no faster than a serial line at a given rate
// would carry them: the scripted board of the support library behind a relay that paces.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "board.h"

namespace terminal_tests {

class PacedBoard {
public:
    // baud 0: as fast as the pty goes.
    PacedBoard(testing_support::Script script, unsigned baud);
    ~PacedBoard();
    PacedBoard(const PacedBoard &) = delete;
    PacedBoard &operator=(const PacedBoard &) = delete;

    // The line to give KESTROW_PORT.
    const std::string &port() const { return port_; }
    testing_support::Board &board() { return *board_; }
    // Blocks until the host has closed the line and the board has read everything (true),
    // or the deadline passes.
    bool wait_closed(int deadline_ms);
    // Closes the line under the host, as an unplugged adapter would.
    void unplug();
    // Relays what is left, then stops.
    void finish();

private:
    void relay(int from, int to, bool from_host);

    std::string port_;
    int master_ = -1, slave_ = -1;
    int host_end_ = -1, board_end_ = -1;  // a socket pair between the relay and the board
    unsigned baud_;
    std::unique_ptr<testing_support::Board> board_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> host_closed_{false};
    std::thread to_board_, to_host_;
};

}  // namespace terminal_tests
