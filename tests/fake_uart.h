// A scripted UART behind rs, and a scripted console, that record every access in order.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct Access {
    char op;  // 'W' port write, 'R' port read, 'K' key test
    int port;
    int value;
    bool operator==(const Access &o) const { return op == o.op && port == o.port && value == o.value; }
};

struct FakeUart {
    std::vector<Access> log;
    std::deque<uint8_t> rx;   // bytes the board has sent, waiting in the receiver
    int cts_off_reads = 0;    // MSR reads that still find CTS off
    int thre_busy_reads = 0;  // LSR reads that still find the transmitter busy
    long key_from = -1;       // the key test answers yes from this call on (0: the first)
    long key_tests = 0;
    uint8_t mcr = 0;

    void reset() { *this = FakeUart(); }
    std::vector<uint8_t> sent() const;  // bytes written to THR, in order
    std::string dump() const;           // the log as text, one access a line
};

extern FakeUart fake;
