// turn-stamps: an LD_PRELOAD library that times a program's own share of each turnaround
// without changing it. It stamps CLOCK_MONOTONIC on the return of each read or recv that
// got bytes, on the entry of each write, send and fflush, and around each poll, ppoll and
// select, into a buffer set aside at load (no allocation, no I/O while the program runs).
// At exit it writes them to the file TURN_STAMPS names, one line each, "KIND FD BYTES NS":
// KIND r (read returned), w (write entered), p (a wait entered) or q (a wait returned).
// Preload it into one program, not a parent of others: each program loading it writes the
// same file.
//
//   env LD_PRELOAD=build/bench/libturn-stamps.so TURN_STAMPS=FILE PROGRAM ...
//
// A stamp costs a vDSO clock read, tens of nanoseconds; strace's stop per call costs more
// than the share being measured.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

struct Stamp {
    int64_t ns;
    int32_t fd;
    int32_t bytes;
    char kind;
};

constexpr std::size_t CAPACITY = 1 << 22;  // 4 Mi stamps: a 64 MiB download at 4 a block

Stamp *stamps = nullptr;
std::size_t used = 0;
pid_t owner = 0;  // a forked child writes nothing: the stamps it inherited are its parent's

using ReadFn = ssize_t (*)(int, void *, size_t);
using ReadChkFn = ssize_t (*)(int, void *, size_t, size_t);
using WriteFn = ssize_t (*)(int, const void *, size_t);
using RecvFn = ssize_t (*)(int, void *, size_t, int);
using SendFn = ssize_t (*)(int, const void *, size_t, int);
using PollFn = int (*)(pollfd *, nfds_t, int);
using PpollFn = int (*)(pollfd *, nfds_t, const timespec *, const sigset_t *);
using SelectFn = int (*)(int, fd_set *, fd_set *, fd_set *, timeval *);
using FflushFn = int (*)(std::FILE *);

ReadFn real_read = nullptr;
ReadChkFn real_read_chk = nullptr;
WriteFn real_write = nullptr;
RecvFn real_recv = nullptr;
SendFn real_send = nullptr;
PollFn real_poll = nullptr;
PpollFn real_ppoll = nullptr;
SelectFn real_select = nullptr;
FflushFn real_fflush = nullptr;

int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

void stamp(char kind, int fd, ssize_t bytes, int64_t ns)
{
    if (stamps != nullptr && used < CAPACITY)
        stamps[used++] = {ns, fd, (int32_t)bytes, kind};
}

template <typename Fn>
Fn next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void start()
{
    real_read = next<ReadFn>("read");
    real_read_chk = next<ReadChkFn>("__read_chk");
    real_write = next<WriteFn>("write");
    real_recv = next<RecvFn>("recv");
    real_send = next<SendFn>("send");
    real_poll = next<PollFn>("poll");
    real_ppoll = next<PpollFn>("ppoll");
    real_select = next<SelectFn>("select");
    real_fflush = next<FflushFn>("fflush");
    // Touched now, so that no page fault lands inside a turnaround.
    void *p = mmap(nullptr, CAPACITY * sizeof(Stamp), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    stamps = p == MAP_FAILED ? nullptr : static_cast<Stamp *>(p);
    owner = getpid();
}

__attribute__((destructor)) void finish()
{
    const char *path = std::getenv("TURN_STAMPS");
    Stamp *kept = stamps;
    std::size_t n = used;
    stamps = nullptr;  // the writes below are not the program's
    if (path == nullptr || kept == nullptr || getpid() != owner)
        return;
    std::FILE *f = std::fopen(path, "w");
    if (f == nullptr)
        return;
    for (std::size_t i = 0; i < n; i++)
        std::fprintf(f, "%c %d %d %lld\n", kept[i].kind, kept[i].fd, kept[i].bytes, (long long)kept[i].ns);
    std::fclose(f);
}

ssize_t after_read(int fd, ssize_t r)
{
    if (r > 0)
        stamp('r', fd, r, now_ns());
    return r;
}

}  // namespace

extern "C" {

// The parameters are named as libc's own declarations name them.
ssize_t read(int fd, void *buf, size_t nbytes) { return after_read(fd, real_read(fd, buf, nbytes)); }

// What a fortified read() calls. NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
ssize_t __read_chk(int fd, void *buf, size_t nbytes, size_t buflen)
{
    return after_read(fd, real_read_chk(fd, buf, nbytes, buflen));
}

ssize_t write(int fd, const void *buf, size_t n)
{
    stamp('w', fd, (ssize_t)n, now_ns());
    return real_write(fd, buf, n);
}

// stdio's own writes are calls inside libc, out of a preload's reach: a program that writes
// through a stream (sx) is stamped where it flushes it.
int fflush(std::FILE *stream)
{
    stamp('w', stream != nullptr ? fileno(stream) : -1, 0, now_ns());
    return real_fflush(stream);
}

ssize_t recv(int fd, void *buf, size_t n, int flags) { return after_read(fd, real_recv(fd, buf, n, flags)); }

ssize_t send(int fd, const void *buf, size_t n, int flags)
{
    stamp('w', fd, (ssize_t)n, now_ns());
    return real_send(fd, buf, n, flags);
}

int poll(pollfd *fds, nfds_t nfds, int timeout)
{
    stamp('p', nfds > 0 ? fds[0].fd : -1, timeout, now_ns());
    int r = real_poll(fds, nfds, timeout);
    stamp('q', nfds > 0 ? fds[0].fd : -1, r, now_ns());
    return r;
}

int ppoll(pollfd *fds, nfds_t nfds, const timespec *timeout, const sigset_t *ss)
{
    stamp('p', nfds > 0 ? fds[0].fd : -1, 0, now_ns());
    int r = real_ppoll(fds, nfds, timeout, ss);
    stamp('q', nfds > 0 ? fds[0].fd : -1, r, now_ns());
    return r;
}

int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, timeval *timeout)
{
    stamp('p', nfds - 1, 0, now_ns());
    int r = real_select(nfds, readfds, writefds, exceptfds, timeout);
    stamp('q', nfds - 1, r, now_ns());
    return r;
}

}  // extern "C"
