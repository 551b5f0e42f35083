#include "own_stream.h"

#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#endif

#include <cerrno>
#include <climits>
#include <new>

namespace kestrow {

namespace {

#ifdef __GLIBC__
// fopencookie takes the calls as they are: the cookie stays the caller's own pointer, which
// leak checkers follow from the stream to the end.
FILE *open_with(void *cookie, const char *mode, const StreamCalls &calls)
{
    return fopencookie(cookie, mode, cookie_io_functions_t{calls.read, calls.write, calls.seek, calls.close});
}
#else
// funopen's calls count in int and seek by value: the caller's cookie and calls are kept
// together, and freed when the stream closes.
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

// A longer request is served in part, as a short read may be.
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
    StreamOffset at = (StreamOffset)offset;
    if (own->calls.seek(own->cookie, &at, whence) != 0)
        return -1;
    return (fpos_t)at;
}

FILE *open_with(void *cookie, const char *, const StreamCalls &calls)
{
    Own *own = new (std::nothrow) Own{cookie, calls};
    if (own == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    FILE *f = funopen(own, calls.read != nullptr ? read_own : nullptr, calls.write != nullptr ? write_own : nullptr,
                      calls.seek != nullptr ? seek_own : nullptr, close_own);
    if (f == nullptr)
        delete own;
    return f;
}
#endif

}  // namespace

FILE *open_own_stream(void *cookie, const char *mode, const StreamCalls &calls)
{
    return open_with(cookie, mode, calls);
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
