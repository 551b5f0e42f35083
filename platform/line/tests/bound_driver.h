// The driver's C entry points (RSinit, RSputch, RSgetch, kbhit, RSflush) bound to a
// MessageDriver that a test or bench makes over a line of its own, in place of the program's
// own (platform/line/driver.cpp). Included by one file of each executable.
#pragma once

#include <memory>

#include "platform/line/message_driver.h"
#include "platform/uart/port.h"
#include "serial/rsdrv.h"

namespace kestrow::bound {

inline MessageDriver *com1 = nullptr;

// The console's keys and the program's abandon, as the program has them.
inline MessageDriver make(MessageDriver::Opener open, StallLimit stall = {})
{
    return MessageDriver(std::move(open), std::move(stall), [](bool look) { return console_key(look); },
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

void RSinit(long bps) { kestrow::bound::com1->init(bps); }
char RSputch(char c)
{
    kestrow::bound::com1->put((uint8_t)c);
    return c;
}
char RSgetch(void) { return (char)kestrow::bound::com1->get(); }
int kbhit(void) { return kestrow::bound::com1 != nullptr && kestrow::bound::com1->key(); }
void RSflush(void)
{
    if (kestrow::bound::com1 != nullptr)
        kestrow::bound::com1->flush(2000);
}
