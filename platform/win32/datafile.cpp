#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../../download/kestrow.h"
#include "../../download/status.h"
#include "../../image/image.h"
#include "../datafile.h"
#include "../run/ending.h"
#include "../run/text.h"
#include "win_error.h"

namespace {

namespace images = kestrow::image;

[[noreturn]] void too_large(const char *path)
{
    std::printf("File too large: %s\n", kestrow::printable(path).c_str());
    kestrow::end_run(ST_USAGE);
}

void refuse_if_too_large(HANDLE h, const char *path)
{
    // The core measures with ftell, whose long is 32 bits here, and Microsoft's C library can
    // report a larger position wrapped: a file of 4 GiB and 1 MiB would be announced as 1 MiB.
    // So a file that a long cannot measure is refused before it is, as the core refuses one
    // that 32 bits cannot announce.
    LARGE_INTEGER size{};
    if (GetFileSizeEx(h, &size) && size.QuadPart <= LONG_MAX)
        return;
    CloseHandle(h);
    too_large(path);
}

FILE *stream_of(HANDLE h)
{
    int fd = _open_osfhandle((intptr_t)h, _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    FILE *f = _fdopen(fd, "rb");
    if (f == nullptr)
        _close(fd);
    return f;
}

class HandleFile : public kestrow::datafile::Window {
public:
    HandleFile(HANDLE h, std::size_t window) : Window(window), h_(h) {}

private:
    long read_file(uint64_t offset, uint8_t *buf, std::size_t n) override
    {
        OVERLAPPED at{};
        at.Offset = (DWORD)offset;
        at.OffsetHigh = (DWORD)(offset >> 32);
        DWORD r = 0;
        if (!ReadFile(h_, buf, (DWORD)std::min<std::size_t>(n, 1u << 20), &r, &at))
            return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
        return (long)r;
    }

    HANDLE h_;
};

// Microsoft's C library has no stream of a program's own making (no fopencookie), and the core
// reads the data through a FILE. So the image goes to a temporary file first, which Windows
// deletes when the stream is closed or the process ends: disk of the image's size, which is
// at most what a long can measure, and memory of one chunk.
FILE *decoded(const images::Image &image, images::Source &src, const char *path, DataImage *d)
{
    char dir[MAX_PATH + 1], name[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof dir, dir);
    if (n == 0 || n > MAX_PATH || GetTempFileNameA(dir, "kst", 0, name) == 0)
        return nullptr;
    HANDLE t = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (t == INVALID_HANDLE_VALUE) {
        DeleteFileA(name);
        return nullptr;
    }
    images::Reader reader(image, src);
    std::vector<uint8_t> chunk(1u << 16);
    for (uint32_t pos = 0; pos < image.size;) {
        long r = reader.read(pos, chunk.data(), chunk.size());
        DWORD wrote = 0;
        if (r <= 0) {
            CloseHandle(t);
            d->sts = ST_IOERR;
            std::snprintf(d->why, sizeof d->why, "Can not read %s", path);
            return nullptr;
        }
        if (!WriteFile(t, chunk.data(), (DWORD)r, &wrote, nullptr) || wrote != (DWORD)r) {
            CloseHandle(t);
            d->sts = ST_IOERR;
            std::snprintf(d->why, sizeof d->why, "Can not write the decoded image of %s to %s", path, dir);
            return nullptr;
        }
        pos += (uint32_t)r;
    }
    SetFilePointer(t, 0, nullptr, FILE_BEGIN);
    return stream_of(t);
}

FILE *open_binary(HANDLE h, const char *path, DataImage *d)
{
    refuse_if_too_large(h, path);
    FILE *f = stream_of(h);
    if (f == nullptr)
        d->why[0] = '\0';
    return f;
}

FILE *open_addressed(HANDLE h, const char *path, DataImage *d, std::size_t window)
{
    HandleFile src(h, window);
    LARGE_INTEGER size{};
    GetFileSizeEx(h, &size);
    images::Image image;
    kestrow::datafile::Opened got = kestrow::datafile::open_image(src, (uint64_t)size.QuadPart, path, d, image);
    if (got == kestrow::datafile::Opened::Binary)
        return open_binary(h, path, d);
    FILE *f = nullptr;
    if (got == kestrow::datafile::Opened::Image && image.size > LONG_MAX) {
        CloseHandle(h);
        too_large(path);
    }
    if (got == kestrow::datafile::Opened::Image)
        f = decoded(image, src, path, d);
    CloseHandle(h);
    return f;
}

}  // namespace

FILE *kestrow::datafile::open_data(const char *path, DataImage *d, std::size_t window)
{
    // Others may go on writing the file, as on POSIX; a directory does not open without
    // FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::snprintf(d->reason, sizeof d->reason, "%s", kestrow::system_reason(GetLastError()).c_str());
        return nullptr;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {  // NUL, CON, COM ports, pipes
        std::snprintf(d->reason, sizeof d->reason, "not a regular file");
        CloseHandle(h);
        return nullptr;
    }
    if (d->fmt != FMT_BINARY)
        return open_addressed(h, path, d, window);
    return open_binary(h, path, d);
}

FILE *OpenData(const char *path, struct DataImage *img)
{
    return kestrow::datafile::open_data(path, img, kestrow::datafile::WINDOW);
}
