// pty-wake: how long a process asleep on a pty takes to see a byte written at the other end,
// with the line otherwise quiet, as it is between a board's answers at 57600 bit/s. What a
// host's turnaround can never go below on this machine: each answer crosses the pty and
// wakes the host, and each message crosses back.
//
//   pty-wake [SAMPLES]   prints "MEDIAN_US MEAN_US P90_US"
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <vector>

namespace {

int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

void raw(int fd)
{
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

int main(int argc, char **argv)
{
    long samples = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200;
    if (samples <= 0)
        samples = 200;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return 1;
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    int back[2];
    if (slave < 0 || pipe(back) != 0)
        return 1;
    raw(master);
    raw(slave);
    pid_t child = fork();
    if (child == 0) {  // the sleeper: tells when it saw each byte
        for (long i = 0; i < samples; i++) {
            pollfd p{slave, POLLIN, 0};
            char c;
            if (poll(&p, 1, -1) != 1 || read(slave, &c, 1) != 1)
                _exit(1);
            int64_t t = now_ns();
            if (write(back[1], &t, sizeof t) != (ssize_t)sizeof t)
                _exit(1);
        }
        _exit(0);
    }
    std::vector<double> us;
    for (long i = 0; i < samples; i++) {
        timespec quiet{0, 20000000};
        nanosleep(&quiet, nullptr);
        int64_t sent = now_ns(), seen = 0;
        if (write(master, "x", 1) != 1 || read(back[0], &seen, sizeof seen) != (ssize_t)sizeof seen)
            return 1;
        us.push_back((double)(seen - sent) / 1e3);
    }
    waitpid(child, nullptr, 0);
    std::sort(us.begin(), us.end());
    double mean = std::accumulate(us.begin(), us.end(), 0.0) / (double)us.size();
    std::printf("%.0f %.0f %.0f\n", us[us.size() / 2], mean, us[us.size() * 9 / 10]);
    return 0;
}
