#include "pty_pair.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

Pty::Pty(bool raw)
{
    char name[128] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    path_ = name;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    if (raw) {
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
    }
}

void Pty::close_master()
{
    if (master_ >= 0)
        close(master_);
    master_ = -1;
}

Pty::~Pty()
{
    close_master();
    if (slave_ >= 0)
        close(slave_);
}

}  // namespace testing_support
