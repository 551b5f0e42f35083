// The files kestrow-target writes (--log, --image): opened so that the open itself never
// waits (a FIFO with no reader is an error, not a hang), and kept apart from each other.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kestrow::board {

// path opened for writing, created if need be; truncated only when truncate is set, so
// that trying a file leaves what it holds. Throws std::runtime_error with the reason.
inline int open_output(const std::string &path, bool truncate)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0666);
    int err = errno;
    if (fd >= 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        err = errno;
        close(fd);
        fd = -1;
    }
    if (fd < 0)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
    return fd;
}

// True when a and b are one regular file (hard links included): two writers of one file
// would each cut the other's bytes short.
inline bool same_file(int a, int b)
{
    struct stat sa {
    }, sb{};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace kestrow::board
