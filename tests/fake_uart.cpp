#include "fake_uart.h"

#include <cstdio>

#include "serial/rs.h"
#include "serial/rsdrv.h"

FakeUart fake;  // NOLINT(cert-err58-cpp): a test double; failing at start is the right outcome
FILE *fp = nullptr;

std::vector<uint8_t> FakeUart::sent() const
{
    std::vector<uint8_t> out;
    bool dlab = false;
    for (const Access &a : log) {
        if (a.op == 'W' && a.port == RS_LCR)
            dlab = (a.value & 0x80) != 0;
        if (a.op == 'W' && a.port == RS_DATA && !dlab)
            out.push_back((uint8_t)a.value);
    }
    return out;
}

std::string FakeUart::dump() const
{
    std::string s;
    char line[32];
    for (const Access &a : log) {
        std::snprintf(line, sizeof line, "%c %03X %02X\n", a.op, a.port, a.value);
        s += line;
    }
    return s;
}

void out_port(int port, int value)
{
    fake.log.push_back({'W', port, value & 0xFF});
    if (port == RS_MCR)
        fake.mcr = (uint8_t)value;
}

int in_port(int port)
{
    int v = 0xFF;
    switch (port) {
    case RS_MSR:
        v = fake.cts_off_reads > 0 ? 0x00 : MSR_CTS;
        if (fake.cts_off_reads > 0)
            fake.cts_off_reads--;
        break;
    case RS_LSR:
        v = (fake.rx.empty() ? 0 : LSR_DR) | (fake.thre_busy_reads > 0 ? 0 : LSR_THRE);
        if (fake.thre_busy_reads > 0)
            fake.thre_busy_reads--;
        break;
    case RS_DATA:
        v = 0;
        if (!fake.rx.empty()) {
            v = fake.rx.front();
            fake.rx.pop_front();
        }
        break;
    default: break;
    }
    fake.log.push_back({'R', port, v});
    return v;
}

int kbhit(void)
{
    int yes = fake.key_from >= 0 && fake.key_tests >= fake.key_from;
    fake.log.push_back({'K', 0, yes});
    fake.key_tests++;
    return yes;
}
