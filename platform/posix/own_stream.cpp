#include "own_stream.h"

#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#endif

#include <cerrno>
#include <climits>
#include <new>

namespace kestrow {

namespace {

// The caller's cookie and calls, so that both C libraries' call types are met here alone.
struct Own {
    void *cookie;
    StreamCalls calls;
};

int close_own(void *p)
{
    Own *own = static_cast<Own *>(p);
    int r = own->calls.close != nullptr ? own->calls.close(own->cookie) : 0;
    delete own;
    return r;
}

#ifdef __GLIBC__
ssize_t read_own(void *p, char *buf, std::size_t n)
{
    Own *own = static_cast<Own *>(p);
    return own->calls.read(own->cookie, buf, n);
}

ssize_t write_own(void *p, const char *buf, std::size_t n)
{
    Own *own = static_cast<Own *>(p);
    return own->calls.write(own->cookie, buf, n);
}

int seek_own(void *p, off64_t *offset, int whence)
{
    Own *own = static_cast<Own *>(p);
    off_t at = (off_t)*offset;
    if (own->calls.seek(own->cookie, &at, whence) != 0)
        return -1;
    *offset = at;
    return 0;
}

FILE *open_on(Own *own, const char *mode)
{
    cookie_io_functions_t io{};
    io.read = own->calls.read != nullptr ? read_own : nullptr;
    io.write = own->calls.write != nullptr ? write_own : nullptr;
    io.seek = own->calls.seek != nullptr ? seek_own : nullptr;
    io.close = close_own;
    return fopencookie(own, mode, io);
}
#else
// funopen counts in int: a longer request is served in part, as a short read may be.
int read_own(void *p, char *buf, int n)
{
    Own *own = static_cast<Own *>(p);
    return (int)own->calls.read(own->cookie, buf, (std::size_t)n);
}

int write_own(void *p, const char *buf, int n)
{
    Own *own = static_cast<Own *>(p);
    return (int)own->calls.write(own->cookie, buf, (std::size_t)n);
}

fpos_t seek_own(void *p, fpos_t offset, int whence)
{
    Own *own = static_cast<Own *>(p);
    off_t at = (off_t)offset;
    if (own->calls.seek(own->cookie, &at, whence) != 0)
        return -1;
    return (fpos_t)at;
}

FILE *open_on(Own *own, const char *)
{
    return funopen(own, own->calls.read != nullptr ? read_own : nullptr,
                   own->calls.write != nullptr ? write_own : nullptr,
                   own->calls.seek != nullptr ? seek_own : nullptr, close_own);
}
#endif

}  // namespace

FILE *open_own_stream(void *cookie, const char *mode, const StreamCalls &calls)
{
    Own *own = new (std::nothrow) Own{cookie, calls};
    if (own == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    FILE *f = open_on(own, mode);
    if (f == nullptr)
        delete own;
    return f;
}

void lock_by_caller(FILE *f)
{
#ifdef FSETLOCKING_BYCALLER
    __fsetlocking(f, FSETLOCKING_BYCALLER);
#else
    (void)f;
#endif
}

bool replace_stdout(FILE *f)
{
#if defined(__OpenBSD__) || defined(__NetBSD__)
    (void)f;
    return false;
#else
    stdout = f;  // glibc's, macOS's and FreeBSD's stdout is a variable, read by every printf
    return true;
#endif
}

}  // namespace kestrow
