// The console key test for Windows, for a console, a pipe, a file or nothing on standard
// input, and the console's Ctrl-C. The console's mode is never changed: key presses are seen
// as input records whatever the mode, so there is nothing to put back on the way out, and the
// key itself is never read, so it is still there for the shell.
#include "console.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "../platform.h"
#include "../run/ending.h"

// From the C library's conio.h, which cannot be included: it also declares a kbhit of its own,
// as a C function, where the driver's is ours (platform/line/driver.cpp).
extern "C" int __cdecl _kbhit(void);

namespace {

enum class Input {
    Unknown,
    Console,  // key presses
    Pipe,     // bytes waiting are a key
    Reader,   // a pipe that cannot be peeked: a thread waits for its first byte
    Waiting,  // a file with bytes left: a key is always waiting
    Never,    // NUL, no handle, a pipe or file at its end
};

Input input = Input::Unknown;
HANDLE in = nullptr;
bool key_seen = false;
std::chrono::steady_clock::time_point last_look;  // the clock's epoch: long ago

enum : int { READER_WAITING, READER_KEY, READER_ENDED };
std::atomic<int> reader_state{READER_WAITING};
HANDLE reader_done = nullptr;  // signalled when the reader has its byte or the end
HANDLE reader = nullptr;       // the thread, waited for at the end
constexpr DWORD READER_END_MS = 500;

// Where keys come that no handle signals, a wait on the line sleeps no longer than this: it
// is how soon such a key is seen.
constexpr DWORD KEY_POLL_MS = 5;

// Ctrl-C, Ctrl-Break and the console closing end the program at once, as a signal does on
// POSIX, with the status Windows gives an interrupted program. The exit handlers must not run:
// this is another thread, and they would touch the line while the main thread is inside it.
std::atomic<void (*)()> at_interrupt{nullptr};

BOOL WINAPI on_console_event(DWORD)
{
    if (void (*erase)() = at_interrupt.load())
        erase();
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

// Standard input as the program was started with it, taken before main: where it is missing,
// the C library may hand descriptor 0 to the data file and make that standard input (its
// _open_osfhandle sets the standard handles of 0 to 2), and the file would pass for keys.
struct AtStart {
    AtStart()
    {
        SetConsoleCtrlHandler(on_console_event, TRUE);
        in = GetStdHandle(STD_INPUT_HANDLE);
    }
} at_start;

bool file_has_bytes_left()
{
    LARGE_INTEGER at{}, size{}, zero{};
    return SetFilePointerEx(in, zero, &at, FILE_CURRENT) && GetFileSizeEx(in, &size) && at.QuadPart < size.QuadPart;
}

void setup()
{
    if (input != Input::Unknown)
        return;
    DWORD mode = 0;
    DWORD type = (in == nullptr || in == INVALID_HANDLE_VALUE) ? FILE_TYPE_UNKNOWN : GetFileType(in);
    if (type == FILE_TYPE_CHAR)
        input = GetConsoleMode(in, &mode) ? Input::Console : Input::Never;  // NUL has no console mode
    else if (type == FILE_TYPE_PIPE)
        input = Input::Pipe;
    else if (type == FILE_TYPE_DISK)
        input = file_has_bytes_left() ? Input::Waiting : Input::Never;
    else
        input = Input::Never;
}

DWORD WINAPI read_first_byte(void *)
{
    char c;
    DWORD n = 0;
    reader_state = (ReadFile(in, &c, 1, &n, nullptr) && n == 1) ? READER_KEY : READER_ENDED;
    SetEvent(reader_done);
    return 0;
}

// The program does not end while the reader is on its way out: under Wine, a thread still
// talking to the server as the process goes prints "wine client error" on standard error. A
// read that is still waiting is cancelled; where it cannot be (Wine says there is nothing to
// cancel), it ends with the process, as it would on Windows, and the end is not held up.
void stop_reader()
{
    if (reader_state.load() == READER_WAITING && !CancelSynchronousIo(reader))
        return;
    WaitForSingleObject(reader, READER_END_MS);
}

// Wine's pipes from the host cannot be peeked (ERROR_NOT_SUPPORTED): a thread reads the first
// byte instead, which then stands for the key and is gone from the pipe.
void start_reader()
{
    reader_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    reader = reader_done == nullptr ? nullptr : CreateThread(nullptr, 0, read_first_byte, nullptr, 0, nullptr);
    if (reader == nullptr) {
        input = Input::Never;
        return;
    }
    kestrow::at_end(stop_reader);
    input = Input::Reader;
}

bool look_at_pipe()
{
    DWORD avail = 0;
    if (PeekNamedPipe(in, nullptr, 0, nullptr, &avail, nullptr))
        return avail > 0;
    if (GetLastError() == ERROR_NOT_SUPPORTED)
        start_reader();
    else
        input = Input::Never;  // the writer has gone and nothing is left
    return false;
}

bool look()
{
    switch (input) {
    case Input::Console:
        // Under Wine a console on a pty takes in what was typed only when someone waits on it.
        WaitForSingleObject(in, 0);
        return _kbhit() != 0;
    case Input::Pipe: return look_at_pipe();
    case Input::Reader:
        if (reader_state == READER_ENDED)
            input = Input::Never;
        return reader_state == READER_KEY;
    default: return false;
    }
}

bool due()
{
    // The test runs before every byte of a block: ask the system at most once a millisecond,
    // which a person cannot tell from at once.
    auto now = std::chrono::steady_clock::now();
    if (now - last_look < std::chrono::milliseconds(1))
        return false;
    last_look = now;
    return true;
}

// Records that are not key presses (the release of the Enter that started the program, focus
// and mouse events) keep the console's handle signalled, and they are the shell's to read: a
// wait on the handle would return at once, again and again.
bool console_holds_records()
{
    DWORD pending = 0;
    return !GetNumberOfConsoleInputEvents(in, &pending) || pending > 0;
}

}  // namespace

namespace kestrow {

HANDLE console_wait_handle(DWORD &longest_ms)
{
    setup();
    longest_ms = INFINITE;
    switch (input) {
    case Input::Console:
        if (!console_holds_records())
            return in;
        break;
    case Input::Reader: return reader_done;
    case Input::Pipe: break;
    default: return nullptr;
    }
    longest_ms = KEY_POLL_MS;
    return nullptr;
}

void console_ready() { last_look = {}; }

bool console_has_keys()
{
    setup();
    return input == Input::Console;
}

void console_at_interrupt(void (*erase)()) { at_interrupt = erase; }

// Keys that no handle signals are looked for after a wait as at a message's start, at most
// once a millisecond either way.
bool console_key(bool)
{
    setup();
    if (input == Input::Waiting)
        return true;
    if (input == Input::Never)
        return false;
    if (!key_seen && due())
        key_seen = look();
    return key_seen;
}

}  // namespace kestrow

// Microsoft's C library has no line buffering: it takes _IOLBF for full buffering, which would
// hold every message back until 512 bytes or the end. Unbuffered, each one shows as it is
// printed. The link sends the core's setvbuf here (--wrap=setvbuf).
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the names --wrap gives
extern "C" int __real_setvbuf(FILE *stream, char *buffer, int mode, size_t size);

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __wrap_setvbuf(FILE *stream, char *buffer, int mode, size_t size)
{
    if (mode == _IOLBF)
        return __real_setvbuf(stream, nullptr, _IONBF, 0);
    return __real_setvbuf(stream, buffer, mode, size);
}
