#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "../../download/kestrow.h"

namespace {

// Started with standard input, output or error closed, a program's first open would take
// that descriptor: the data file would pass for keys waiting on standard input, or output
// would go into it. /dev/null stands in for each that is missing.
void hold_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// The data file as a stream whose seeks cost no system call. The download seeks to every
// block before reading it; glibc's own streams answer each such seek with an lseek, even
// one inside the buffer, a system call a block. Here the position is ours, reads are
// preads of READ_AHEAD bytes, and glibc's buffer is one block, so that a seek to the next
// block never asks the system at all. The file is read ahead no further than glibc's own
// buffer would, so a file that shrinks is noticed as soon as it was before.
constexpr std::size_t READ_AHEAD = 4096;

struct DataFile {
    explicit DataFile(int f) : fd(f) {}
    int fd;
    off_t pos = 0;             // of the stream, as glibc last set it
    off_t ahead_at = 0;        // where ahead starts in the file
    std::size_t ahead_len = 0;
    char ahead[READ_AHEAD] = {};
    char block[BLOCK_LEN] = {};  // glibc's buffer
};

ssize_t read_data(void *cookie, char *buf, std::size_t n)
{
    auto *d = static_cast<DataFile *>(cookie);
    if (d->pos < d->ahead_at || d->pos >= d->ahead_at + (off_t)d->ahead_len) {
        ssize_t r;
        do
            r = pread(d->fd, d->ahead, sizeof d->ahead, d->pos);
        while (r < 0 && errno == EINTR);
        if (r <= 0)
            return r;
        d->ahead_at = d->pos;
        d->ahead_len = (std::size_t)r;
    }
    std::size_t at = (std::size_t)(d->pos - d->ahead_at);
    std::size_t k = std::min(n, d->ahead_len - at);
    memcpy(buf, d->ahead + at, k);
    d->pos += (off_t)k;
    return (ssize_t)k;
}

int seek_data(void *cookie, off64_t *offset, int whence)
{
    auto *d = static_cast<DataFile *>(cookie);
    off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? d->pos : -1;
    if (whence == SEEK_END) {
        struct stat st;
        if (fstat(d->fd, &st) != 0)
            return -1;
        base = st.st_size;
        d->ahead_len = 0;  // a look at the end: the next read looks afresh
    }
    if (base < 0 || base + *offset < 0) {
        errno = EINVAL;
        return -1;
    }
    d->pos = (off_t)(base + *offset);
    *offset = d->pos;
    return 0;
}

int close_data(void *cookie)
{
    auto *d = static_cast<DataFile *>(cookie);
    int r = close(d->fd);
    delete d;
    return r;
}

FILE *open_stream(int fd)
{
    auto *d = new (std::nothrow) DataFile(fd);
    if (d == nullptr)
        return NULL;
    FILE *f = fopencookie(d, "rb", cookie_io_functions_t{read_data, nullptr, seek_data, close_data});
    if (f == NULL) {
        delete d;
        return NULL;
    }
    // One thread reads the file, a byte at a time: fgetc need not lock the stream each time.
    __fsetlocking(f, FSETLOCKING_BYCALLER);
    setvbuf(f, d->block, _IOFBF, sizeof d->block);
    return f;
}

}  // namespace

FILE *OpenData(const char *path)
{
    hold_standard_descriptors();
    // O_NONBLOCK: a FIFO must be refused, not waited on for a writer.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return NULL;
    }
    FILE *f = open_stream(fd);
    if (f == NULL)
        close(fd);
    return f;
}
