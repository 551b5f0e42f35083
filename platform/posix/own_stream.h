// A stdio stream whose reads, writes and seeks are the program's own: fopencookie where the
// C library has it (glibc), funopen on macOS and the BSDs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

namespace kestrow {

// glibc's seek takes off64_t, the same type as off_t where off_t has 64 bits.
#ifdef __GLIBC__
using StreamOffset = off64_t;
#else
using StreamOffset = off_t;
#endif

struct StreamCalls {
    ssize_t (*read)(void *cookie, char *buf, std::size_t n);         // null: not readable
    ssize_t (*write)(void *cookie, const char *buf, std::size_t n);  // null: not writable
    // To *offset from whence; the new position left in *offset. Null: not seekable.
    int (*seek)(void *cookie, StreamOffset *offset, int whence);
    int (*close)(void *cookie);  // null: nothing to do
};

// NULL (errno set) when no stream can be had; the cookie is then the caller's still.
FILE *open_own_stream(void *cookie, const char *mode, const StreamCalls &calls);

// For a stream one thread uses: fgetc need not lock it each time, where stdio allows that.
void lock_by_caller(FILE *f);

// Makes f standard output for every printf that follows; false where stdout cannot be
// assigned (OpenBSD and NetBSD name an array element), and nothing changes.
bool replace_stdout(FILE *f);

}  // namespace kestrow
