#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "../../download/kestrow.h"
#include "../../download/status.h"
#include "../../image/image.h"
#include "../datafile.h"
#include "own_stream.h"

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
    off_t pos = 0;       // of the stream, as glibc last set it
    off_t ahead_at = 0;  // where ahead starts in the file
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

int seek_data(void *cookie, kestrow::StreamOffset *offset, int whence)
{
    auto *d = static_cast<DataFile *>(cookie);
    off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? d->pos : -1;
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
    FILE *f = kestrow::open_own_stream(d, "rb", kestrow::StreamCalls{read_data, nullptr, seek_data, close_data});
    if (f == NULL) {
        delete d;
        return NULL;
    }
    // One thread reads the file: stdio need not lock the stream for each call.
    kestrow::lock_by_caller(f);
    setvbuf(f, d->block, _IOFBF, sizeof d->block);
    return f;
}

// ---- a file with addresses: the stream's bytes are its image

namespace images = kestrow::image;
namespace datafile = kestrow::datafile;

class FdFile : public datafile::Window {
public:
    FdFile(int fd, std::size_t window) : Window(window), fd_(fd) {}

private:
    long read_file(uint64_t offset, uint8_t *buf, std::size_t n) override
    {
        for (;;) {
            ssize_t r = pread(fd_, buf, n, (off_t)offset);
            if (r >= 0 || errno != EINTR)
                return (long)r;
        }
    }

    int fd_;
};

struct ImageFile {
    ImageFile(int f, std::size_t window) : fd(f), src(f, window) {}
    ~ImageFile()
    {
        if (fd >= 0)
            close(fd);
    }
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;

    int fd;
    FdFile src;
    images::Image image;
    std::unique_ptr<images::Reader> reader;
    uint32_t pos = 0;
    char block[BLOCK_LEN] = {};
};

ssize_t read_image(void *cookie, char *buf, std::size_t n)
{
    auto *f = static_cast<ImageFile *>(cookie);
    long r = f->reader->read(f->pos, reinterpret_cast<uint8_t *>(buf), n);
    if (r < 0) {
        errno = EIO;  // unreadable, or no longer what it was when it was checked
        return -1;
    }
    f->pos += (uint32_t)r;
    return r;
}

int seek_image(void *cookie, kestrow::StreamOffset *offset, int whence)
{
    auto *f = static_cast<ImageFile *>(cookie);
    off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : (off_t)f->image.size;
    off_t to = base + *offset;
    if (to < 0 || to > (off_t)UINT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    f->pos = (uint32_t)to;
    *offset = to;
    return 0;
}

int close_image(void *cookie)
{
    delete static_cast<ImageFile *>(cookie);
    return 0;
}

FILE *open_binary(int fd, DataImage *d)
{
    FILE *s = open_stream(fd);
    if (s == NULL) {
        close(fd);
        d->why[0] = '\0';
    }
    return s;
}

// The image in the file on fd, checked whole; NULL (with why) when it cannot be sent.
FILE *open_addressed(int fd, const char *path, const struct stat &st, DataImage *d, std::size_t window)
{
    auto *f = new (std::nothrow) ImageFile(fd, window);
    if (f == nullptr) {
        close(fd);
        return NULL;
    }
    std::unique_ptr<ImageFile> owned(f);
    datafile::Opened got = datafile::open_image(f->src, (uint64_t)st.st_size, path, d, f->image);
    if (got == datafile::Opened::Refused)
        return NULL;
    if (got == datafile::Opened::Binary) {
        f->fd = -1;  // the stream takes it
        return open_binary(fd, d);
    }
    f->reader = std::make_unique<images::Reader>(f->image, f->src);
    FILE *s = kestrow::open_own_stream(f, "rb", kestrow::StreamCalls{read_image, nullptr, seek_image, close_image});
    if (s == NULL)
        return NULL;
    static_cast<void>(owned.release());  // the stream's now
    kestrow::lock_by_caller(s);
    setvbuf(s, f->block, _IOFBF, sizeof f->block);
    return s;
}

}  // namespace

FILE *kestrow::datafile::open_data(const char *path, DataImage *d, std::size_t window)
{
    hold_standard_descriptors();
    // O_NONBLOCK: a FIFO must be refused, not waited on for a writer.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(d->reason, sizeof d->reason, "%s", strerror(errno));
        return NULL;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
        snprintf(d->reason, sizeof d->reason, "%s",
                 S_ISDIR(st.st_mode) ? "a folder, not a file" : "not a regular file");
        close(fd);
        return NULL;
    }
    if (d->fmt != FMT_BINARY)
        return open_addressed(fd, path, st, d, window);
    return open_binary(fd, d);
}

FILE *OpenData(const char *path, struct DataImage *img)
{
    return kestrow::datafile::open_data(path, img, kestrow::datafile::WINDOW);
}
