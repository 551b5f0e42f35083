// The status line on a Windows console, drawn with the console API (every console has it; the
// virtual-terminal sequences only newer ones). Messages reach the console through the C
// library's stdout, which this file cannot replace as the POSIX build does: the link sends the
// printf family here first (--wrap=__mingw_vfprintf), and every message erases the line.
#include "../status/status_line.h"

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../run/ending.h"
#include "../status/status_text.h"
#include "console.h"

namespace kestrow {

namespace {

enum class State { Unknown, Off, Ready, Active };

State state = State::Unknown;
HANDLE out = nullptr;
std::atomic<bool> drawn{false};  // a status line is on the screen, the cursor at its start
int64_t last_draw_ms = 0;
bool ever_drawn = false;

constexpr int64_t REDRAW_MS = 100;

// Blanks from the cursor to the bottom of the window: the cursor waits at the start of the
// status line, and a console that rewrapped the line when its window narrowed keeps it there,
// so all that the drawing occupied goes and nothing above it.
void clear_below(const CONSOLE_SCREEN_BUFFER_INFO &info)
{
    COORD at{0, info.dwCursorPosition.Y};
    SHORT rows = (SHORT)(info.srWindow.Bottom - at.Y + 1);
    DWORD cells = (DWORD)info.dwSize.X * (DWORD)(rows > 0 ? rows : 1);
    DWORD done = 0;
    FillConsoleOutputCharacterA(out, ' ', cells, at, &done);
    FillConsoleOutputAttribute(out, info.wAttributes, cells, at, &done);
    SetConsoleCursorPosition(out, at);
}

// Also from the console's Ctrl-C thread, just before the program ends.
void status_line_erase()
{
    if (!drawn.exchange(false))
        return;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(out, &info))
        clear_below(info);
}

}  // namespace

int64_t monotonic_ms() { return (int64_t)GetTickCount64(); }

bool status_line_wanted()
{
    if (state == State::Unknown) {
        // Under a POSIX shell (MSYS, Cygwin, an editor's shell) TERM=dumb says nothing may be
        // redrawn; on a plain console TERM is unset.
        const char *term = std::getenv("TERM");
        DWORD mode = 0;
        out = GetStdHandle(STD_OUTPUT_HANDLE);
        bool can = progress_allowed() && out != nullptr && out != INVALID_HANDLE_VALUE &&
                   GetFileType(out) == FILE_TYPE_CHAR && GetConsoleMode(out, &mode) &&
                   (term == nullptr || std::strcmp(term, "dumb") != 0);
        state = can ? State::Ready : State::Off;
    }
    return state != State::Off;
}

bool status_line_due(int64_t now_ms) { return !ever_drawn || now_ms - last_draw_ms >= REDRAW_MS; }

void status_line_draw(const std::string &text)
{
    if (!status_line_wanted())
        return;
    if (state == State::Ready) {
        std::fflush(stdout);
        at_end(status_line_erase);
        console_at_interrupt(status_line_erase);
        state = State::Active;
    }
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(out, &info))
        return;
    // One column short of the window's width (the buffer may be wider): a line that filled it
    // could leave the cursor on the next.
    int width = info.srWindow.Right - info.srWindow.Left + 1;
    std::string line = text.substr(0, (size_t)(width > 1 ? width - 1 : 0));
    clear_below(info);
    COORD start{0, info.dwCursorPosition.Y};
    DWORD done = 0;
    WriteConsoleOutputCharacterA(out, line.data(), (DWORD)line.size(), start, &done);
    drawn = true;
    last_draw_ms = monotonic_ms();
    ever_drawn = true;
}

unsigned status_line_resumes() { return 0; }  // a console program is never stopped and continued

}  // namespace kestrow

// Every printf, fprintf and vprintf of the program, the core's included, comes through here.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the names --wrap gives
extern "C" int __real___mingw_vfprintf(FILE *stream, const char *format, va_list args);

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __wrap___mingw_vfprintf(FILE *stream, const char *format, va_list args)
{
    if (stream == stdout)
        kestrow::status_line_erase();
    return __real___mingw_vfprintf(stream, format, args);
}
