// The run report's file on Windows: a temporary beside the named file, moved over it.
#include "../platform.h"

#include <windows.h>

#include "win_error.h"

namespace kestrow::report_file {

namespace {

HANDLE file = INVALID_HANDLE_VALUE;
std::string temp, target;

// The file's identity, as the same file by any of its names (hard links too) has it.
bool identify(const char *path, BY_HANDLE_FILE_INFORMATION &info)
{
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok;
}

bool same_file(const char *a, const char *b)
{
    BY_HANDLE_FILE_INFORMATION x{}, y{};
    return identify(a, x) && identify(b, y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

bool make(const std::string &path, const char *data, std::string &why)
{
    std::size_t slash = path.find_last_of("\\/:");
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    DWORD in = GetFileAttributesA(dir.c_str());
    if (in != INVALID_FILE_ATTRIBUTES && !(in & FILE_ATTRIBUTE_DIRECTORY)) {
        why = system_reason(ERROR_DIRECTORY);  // "file/": a file is no folder to put it in
        return false;
    }
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (slash == path.size() - 1 ||
        (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))) {
        why = "is a folder";
        return false;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && data != nullptr && same_file(path.c_str(), data)) {
        why = "is the data file";
        return false;
    }
    char name[MAX_PATH + 1] = {};
    if (GetTempFileNameA(dir.c_str(), "krp", 0, name) == 0) {  // creates it, empty
        why = system_reason(GetLastError());
        return false;
    }
    file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        why = system_reason(GetLastError());
        DeleteFileA(name);
        return false;
    }
    temp = name;
    target = path;
    return true;
}

bool put(const char *text, std::size_t n)
{
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool ok = n > 0 && WriteFile(file, text, (DWORD)n, &written, nullptr) && written == n && FlushFileBuffers(file);
    ok = CloseHandle(file) && ok;
    file = INVALID_HANDLE_VALUE;
    ok = ok && MoveFileExA(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok)
        DeleteFileA(temp.c_str());
    return ok;
}

void drop()
{
    if (file == INVALID_HANDLE_VALUE)
        return;
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    DeleteFileA(temp.c_str());
}

}  // namespace kestrow::report_file
