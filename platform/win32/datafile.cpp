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
#include "../../image/image.h"
#include "../image_format.h"
#include "../uart/text.h"
#include "../../serial/status.h"

namespace {

namespace img = kestrow::image;

[[noreturn]] void too_large(const char *path)
{
    std::printf("File too large: %s\n", kestrow::printable(path).c_str());
    std::exit(ST_USAGE);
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

class HandleSource : public img::Source {
public:
    explicit HandleSource(HANDLE h) : h_(h) {}

    long read_at(uint64_t offset, uint8_t *buf, std::size_t n) override
    {
        std::size_t got = 0;
        while (got < n) {
            OVERLAPPED at{};
            uint64_t o = offset + got;
            at.Offset = (DWORD)o;
            at.OffsetHigh = (DWORD)(o >> 32);
            DWORD want = (DWORD)std::min<std::size_t>(n - got, 1u << 20), r = 0;
            if (!ReadFile(h_, buf + got, want, &r, &at))
                return GetLastError() == ERROR_HANDLE_EOF ? (long)got : -1;
            if (r == 0)
                break;
            got += r;
        }
        return (long)got;
    }

private:
    HANDLE h_;
};

// Microsoft's C library has no stream of a program's own making (no fopencookie), and the core
// reads the data through a FILE. So the image goes to a temporary file first, which Windows
// deletes when the stream is closed or the process ends: disk of the image's size, which is
// at most what a long can measure, and memory of one chunk.
FILE *decoded(const img::Image &image, img::Source &src, const char *path, DataImage *d)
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
    img::Reader reader(image, src);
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

FILE *open_image(HANDLE h, const char *path, DataImage *d)
{
    HandleSource src(h);
    img::Format format = img::format_of(d->fmt);
    if (format == img::Format::Auto)
        format = img::detect(src);
    if (format == img::Format::Binary) {
        d->fmt = FMT_BINARY;
        refuse_if_too_large(h, path);
        return stream_of(h);
    }
    LARGE_INTEGER size{};
    GetFileSizeEx(h, &size);
    img::Image image;
    img::Result r = img::load(src, (uint64_t)size.QuadPart, format, image);
    FILE *f = nullptr;
    if (r.outcome == img::Outcome::Unreadable) {
        d->sts = ST_IOERR;
        std::snprintf(d->why, sizeof d->why, "Can not read %s", path);
    } else if (r.outcome == img::Outcome::Refused) {
        d->sts = ST_USAGE;
        std::snprintf(d->why, sizeof d->why, "%s (%s): %s", path, img::format_title(format), r.why.c_str());
    } else if (image.size > LONG_MAX) {
        CloseHandle(h);
        too_large(path);
    } else {
        f = decoded(image, src, path, d);
        d->fmt = img::fmt_of(format);
        d->base = image.base;
    }
    CloseHandle(h);
    return f;
}

}  // namespace

FILE *OpenData(const char *path, struct DataImage *d)
{
    // Others may go on writing the file, as on POSIX; a directory does not open without
    // FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    if (GetFileType(h) != FILE_TYPE_DISK) {  // NUL, CON, COM ports, pipes
        CloseHandle(h);
        return nullptr;
    }
    if (d->fmt != FMT_BINARY)
        return open_image(h, path, d);
    refuse_if_too_large(h, path);
    return stream_of(h);
}
