// The run report's file on Windows: a temporary beside the named file, moved over it.
#include "../uart/report_file.h"

#include <windows.h>

#include "win_error.h"

namespace kestrow::report_file {

namespace {

HANDLE file = INVALID_HANDLE_VALUE;
std::string temp, target;

}  // namespace

bool make(const std::string &path, std::string &why)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        why = "is a folder";
        return false;
    }
    std::size_t slash = path.find_last_of("\\/:");
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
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

// Ctrl-C ends the program at once (console.cpp): there is no handler to add to.
void on_signals(void (*)(int)) {}

}  // namespace kestrow::report_file
