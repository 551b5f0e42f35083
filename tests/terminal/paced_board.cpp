#include "paced_board.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <stdexcept>

namespace terminal_tests {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

PacedBoard::PacedBoard(Script script, unsigned baud) : baud_(baud)
{
    char name[128] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    port_ = name;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("socketpair failed");
    host_end_ = pair[0];
    board_end_ = pair[1];
    board_ = std::make_unique<Board>(board_end_, std::move(script));
    to_board_ = std::thread([this] { relay(master_, host_end_, true); });
    to_host_ = std::thread([this] { relay(host_end_, master_, false); });
}

PacedBoard::~PacedBoard()
{
    finish();
    for (int fd : {master_, slave_, host_end_, board_end_})
        if (fd >= 0)
            close(fd);
}

// Ten bits a byte, as on the wire at 8N1; a byte that finds the line busy waits its turn.
void PacedBoard::relay(int from, int to, bool from_host)
{
    auto free_at = Clock::now();
    const auto byte_time = std::chrono::nanoseconds(baud_ ? 10'000'000'000LL / baud_ : 0);
    for (;;) {
        pollfd p{from, POLLIN, 0};
        int ready = poll(&p, 1, 20);
        if (ready == 0) {
            if (stop_)
                return;
            continue;
        }
        if (ready < 0 && errno == EINTR)
            continue;
        uint8_t buf[16];
        ssize_t n = ready > 0 ? read(from, buf, sizeof buf) : -1;
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (from_host) {  // the host closed the line: the board's read finds the end
                host_closed_ = true;
                shutdown(host_end_, SHUT_WR);
            }
            return;
        }
        if (from_host && slave_ >= 0) {
            // The host has the line open now: from here on, its closing it is the end.
            close(slave_);
            slave_ = -1;
        }
        free_at = std::max(free_at, Clock::now()) + byte_time * n;
        std::this_thread::sleep_until(free_at);
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(to, buf + off, (size_t)(n - off));
            if (w > 0)
                off += w;
            else if (w < 0 && errno != EINTR && errno != EAGAIN)
                return;
        }
    }
}

bool PacedBoard::wait_closed(int deadline_ms)
{
    board_->wait_for(SIZE_MAX, deadline_ms);
    return host_closed_;
}

void PacedBoard::unplug()
{
    stop_ = true;
    finish();
    for (int *fd : {&master_, &slave_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void PacedBoard::finish()
{
    stop_ = true;
    if (to_board_.joinable())
        to_board_.join();
    if (to_host_.joinable())
        to_host_.join();
    board_->finish();
}

}  // namespace terminal_tests
