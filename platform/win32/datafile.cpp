#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "../../download/kestrow.h"
#include "../../serial/status.h"

namespace {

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
    std::printf("File too large: %s\n", path);
    std::exit(ST_USAGE);
}

}  // namespace

FILE *OpenData(const char *path)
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
    refuse_if_too_large(h, path);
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
