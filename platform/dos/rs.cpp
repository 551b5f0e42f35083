// The rs module on a PC: COM1's registers through the I/O port space. With KESTROW_TIMEOUT
// set, the status reads of a wait also count the BIOS timer's ticks since a byte last moved,
// and end the run once the limit has passed.
#include "../../serial/rs.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "../../download/status.h"
#include "../../serial/rsdrv.h"
#include "../stall_limit.h"

namespace {

constexpr uint16_t BIOS_DATA = 0x40, BIOS_TICKS = 0x6C;  // int 8 counts here, 18.2 a second
constexpr uint32_t TICKS_A_DAY = 0x1800B0;               // where the count starts again at midnight

bool started = false;
uint32_t limit_ms, limit_ticks;  // 0: no limit
uint32_t last_tick, quiet_ticks;
uint8_t mcr, msr = MSR_CTS;

// One read: int 8 cannot change the count half way through it.
uint32_t ticks()
{
    uint32_t v;
    asm volatile("movw %w1, %%fs\n\tmovl %%fs:(%2), %0" : "=r"(v) : "r"(BIOS_DATA), "r"((uint32_t)BIOS_TICKS));
    return v;
}

// Before the first register is touched: a bad value never reaches the port.
void start()
{
    started = true;
    const char *value = getenv("KESTROW_TIMEOUT");
    int32_t ms = stall_limit_ms(value);
    if (ms < 0) {
        printf("%s, not '%s'\n", STALL_LIMIT_RULE_TEXT, value);
        exit(ST_USAGE);
    }
    limit_ms = (uint32_t)ms;
    // A tick is 54.9 ms, and the first may be nearly over when the count starts: never early.
    limit_ticks = ms ? limit_ms / 54 + 2 : 0;
    last_tick = ticks();
}

void moved()
{
    quiet_ticks = 0;
    last_tick = ticks();
}

[[noreturn]] void time_out()
{
    const char *what = (mcr & MCR_RTS)    ? "no answer from the board in"
                       : !(msr & MSR_CTS) ? "clear-to-send off for"
                                          : "the line took no byte for";
    char fraction[5] = {'.', (char)('0' + limit_ms / 100 % 10), (char)('0' + limit_ms / 10 % 10),
                        (char)('0' + limit_ms % 10), '\0'};
    for (int i = 3; i > 0 && fraction[i] == '0'; i--)
        fraction[i] = '\0';
    printf("Timed out: %s %lu%s s\n", what, (unsigned long)(limit_ms / 1000), fraction[1] ? fraction : "");
    if (fp != NULL)
        fclose(fp);
    exit(ST_TIMEOUT);
}

void waited()
{
    uint32_t now = ticks();
    if (now != last_tick) {
        quiet_ticks += now >= last_tick ? now - last_tick : now + TICKS_A_DAY - last_tick;
        last_tick = now;
    }
    if (quiet_ticks >= limit_ticks)
        time_out();
}

}  // namespace

void out_port(int port, int value)
{
    if (!started)
        start();
    asm volatile("outb %b0, %w1" : : "a"((uint8_t)value), "Nd"((uint16_t)port));
    if (port == RS_MCR)
        mcr = (uint8_t)value;
    else if (port == RS_DATA && limit_ticks)
        moved();
}

int in_port(int port)
{
    uint8_t v;
    asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"((uint16_t)port));
    if (!limit_ticks)
        return v;
    if (port == RS_DATA) {
        moved();
    } else if (port == RS_MSR) {
        msr = v;
        waited();
    } else if (port == RS_LSR) {
        waited();
    }
    return v;
}
