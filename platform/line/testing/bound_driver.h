// The driver's C entry points (RSinit, RSputch, RSgetch, kbhit) bound to a
// MessageDriver that a test or bench makes over a line of its own, in place of the program's
// own (platform/line/driver.cpp): link kestrow_bound_driver.
#pragma once

#include <memory>

#include "platform/line/message_driver.h"
#include "platform/platform.h"
#include "serial/rsdrv.h"

namespace kestrow::bound {

extern MessageDriver *com1;

// The console's keys and the program's abandon, as the program has them.
inline MessageDriver make(MessageDriver::Opener open, StallLimit stall = {})
{
    return MessageDriver(
        std::move(open), std::move(stall), [](bool look) { return console_key(look); },
        [](const char *m) { RSabort(m); });
}

// The driver the entry points reach, for as long as it is in scope.
struct Com1 {
    explicit Com1(MessageDriver &d) { com1 = &d; }
    ~Com1() { com1 = nullptr; }
    Com1(const Com1 &) = delete;
    Com1 &operator=(const Com1 &) = delete;
};

}  // namespace kestrow::bound
