// What each platform supplies behind the driver of platform/line/driver.cpp.
#pragma once

#include <memory>
#include <string>

#include "line.h"

namespace kestrow {

// The port when KESTROW_PORT is unset or empty: the platform's name for COM1.
const char *default_port();
// Opens the line the port string names, its CTS taken as on with cts_ignored; ends the
// program with "Can not open port" when the line cannot be had.
std::unique_ptr<Line> open_port(const std::string &port, bool cts_ignored);
// How often the program has been continued after a stop, counted from the first call on; 0
// for ever where programs are not stopped.
unsigned long times_resumed();
// True when a key is waiting on the console; reads no key. With look (once a message) the
// console itself is asked, at most once a millisecond; without (after a wait), only when the
// wait saw it ready, or where no wait can see it, at most once a millisecond.
bool console_key(bool look);
// True when keys come from a person at the console, so "press any key" can be said.
bool console_has_keys();

}  // namespace kestrow
