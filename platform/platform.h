// What a hosted platform folder (platform/posix/, platform/win32/) supplies: every function
// here is defined once in each, and nothing else in platform/ asks the operating system.
// The core's own C entry points (kbhit, OpenData's file reading, EndRun) are declared where
// the core calls them (serial/rsdrv.h, download/kestrow.h, download/status.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "line/line.h"

namespace kestrow {

class Tcp;  // net/tcp.h

// ---- The line (port.cpp, tty or COM lines, tcp.cpp)

// The port when KESTROW_PORT is unset or empty: the platform's name for COM1.
const char *default_port();
// Opens the line the port string names, its CTS taken as on with cts_ignored; ends the
// program with "Can not open port" when the line cannot be had.
std::unique_ptr<Line> open_port(const std::string &port, bool cts_ignored);
// The platform's own serial device, named by path (a device path on POSIX, COMn on
// Windows); port is the string as the user gave it.
std::unique_ptr<Line> open_device(const std::string &port, const std::string &path);
// Connects to host:number, trying each address the name resolves to, each for at most
// CONNECT_TIMEOUT_MS and all within KESTROW_TIMEOUT; ends the program with "Can not open
// port" (port as the user typed it) when none takes it, and as a key abandons any wait
// (CONNECT_ABANDONED) when one is pressed meanwhile. Every message on these lines is short
// and waits for its answer, so the connection never holds one back (TCP_NODELAY).
std::unique_ptr<Tcp> connect_tcp(const std::string &port, const std::string &host, uint16_t number);

// ---- The console (console.cpp)

// True when a key is waiting on the console; reads no key. With look (once a message) the
// console itself is asked, at most once a millisecond; without (after a wait), only when the
// wait saw it ready, or where no wait can see it, at most once a millisecond.
bool console_key(bool look);
// True when keys come from a person at the console, so "press any key" can be said.
bool console_has_keys();
// How often the program has been continued after a stop, counted from the first call on; 0
// for ever where programs are not stopped.
unsigned long times_resumed();

// ---- The status line (status_line.cpp)
// A live status line below the messages, on a terminal or console only. Once it has drawn, it
// owns what reaches standard output: every message line erases it first, wherever it is
// printed, so the screen ends with exactly the messages and no print site has to remember it.

// A monotonic clock in milliseconds.
int64_t monotonic_ms();
// True when standard output is a terminal that can redraw a line and KESTROW_PROGRESS allows it.
bool status_line_wanted();
// True when a redraw at now_ms keeps within ten a second.
bool status_line_due(int64_t now_ms);
// Draws text as the status line, cut to the terminal's width; nothing when not wanted.
void status_line_draw(const std::string &text);
// How often the program has been stopped and continued (Ctrl-Z, fg): the time stopped is no
// time on the line, and the line was erased for the stop.
unsigned status_line_resumes();

// ---- The ending's signals (exit_signals.cpp, end_signals.cpp)

// Takes every signal that ends the program on the first call, and holds them back while the
// steps of a normal end run (held false lets them through again).
void claim_end_signals();
void hold_end_signals(bool held);

// ---- The run report's file (report_file.cpp)
// A temporary file beside the one named, made before the port is touched and put in its
// place at the end in one rename, so that a reader finds the old report or the whole new
// one, never a part.
namespace report_file {

// Makes the temporary; false, with why, when named cannot be put in place at the end: its
// folder cannot be written, it names something other than a regular file (a terminal), the
// data file itself (data, by any of its names), or a file or link that another user owns
// where the system would not let it be replaced or followed. A link is followed to the file
// it names, which the report then replaces; an existing report's mode is kept.
bool make(const std::string &named, const char *data, std::string &why);
// Writes text into the temporary and renames it to the name; false when it could not. Safe
// in a signal handler: system calls only.
bool put(const char *text, std::size_t n);
// Removes the temporary: the run never touched the port.
void drop();

}  // namespace report_file

}  // namespace kestrow
