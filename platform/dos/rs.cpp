// The rs module on a PC: COM1's registers through the I/O port space. With KESTROW_TIMEOUT
// set, the status reads of a wait also count the BIOS timer's ticks since a byte last moved,
// and end the run once the limit has passed.
#include "../../serial/rs.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "../../serial/rsdrv.h"
#include "../../download/status.h"
#include "../stall_limit.h"

namespace {

constexpr uint16_t BIOS_DATA = 0x40, BIOS_TICKS = 0x6C;  // int 8 counts here, 18.2 a second
constexpr uint32_t TICKS_A_DAY = 0x1800B0;               // where the count starts again at midnight
constexpr unsigned VALUE_MAX = 127;                     // longer than any SET line

bool started = false;
uint32_t limit_ms, limit_ticks;  // 0: no limit
uint32_t last_tick, quiet_ticks;
uint8_t mcr, msr = MSR_CTS;

uint8_t peek(uint16_t seg, uint16_t off)
{
    uint8_t v;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(v) : "r"(seg), "r"((uint32_t)off));
    return v;
}

// One read: int 8 cannot change the count half way through it.
uint32_t ticks()
{
    uint32_t v;
    asm volatile("movw %w1, %%fs\n\tmovl %%fs:(%2), %0" : "=r"(v) : "r"(BIOS_DATA), "r"((uint32_t)BIOS_TICKS));
    return v;
}

// The value of NAME in the program's copy of the environment, whose segment the PSP keeps at
// 2Ch; false when it is not there. Controls are kept out of what may be echoed, and a value
// longer than VALUE_MAX ends in "...".
bool environment(const char *name, char *value)
{
    uint16_t env;
    asm("movw 0x2c, %w0" : "=r"(env));  // a .COM's DS is its PSP
    for (uint16_t at = 0; peek(env, at) != 0;) {
        const char *n = name;
        while (*n != '\0' && peek(env, at) == (uint8_t)*n)
            at++, n++;
        bool found = *n == '\0' && peek(env, at) == '=';
        at += found;
        unsigned len = 0;
        for (uint8_t c; (c = peek(env, at)) != 0; at++, len++)
            if (found && len < VALUE_MAX)
                value[len] = (char)(c < 0x20 || c == 0x7F ? '?' : c);
        at++;
        if (found) {
            // A value cut short would be read as another: "..." ends it, which no rule takes.
            if (len > VALUE_MAX)
                value[VALUE_MAX - 3] = value[VALUE_MAX - 2] = value[VALUE_MAX - 1] = '.';
            value[len < VALUE_MAX ? len : VALUE_MAX] = '\0';
            return true;
        }
    }
    return false;
}

// Before the first register is touched: a bad value never reaches the port.
void start()
{
    static char value[VALUE_MAX + 1];
    started = true;
    int32_t ms = environment("KESTROW_TIMEOUT", value) ? stall_limit_ms(value) : 0;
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
    const char *what = (mcr & MCR_RTS) ? "no answer from the board in" :
                       !(msr & MSR_CTS) ? "clear-to-send off for" : "the line took no byte for";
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
