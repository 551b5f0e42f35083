// A scripted Line for the 8250 model's tests (here and in platform/net/tests): it records
// every call that would reach the system, and lets the scripted arrivals land one at each
// wait, as news from a peer does; the next receive takes what has landed. And the driver's
// side of the model: RSputch's steps and RSgetch's loop.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/uart/uart8250.h"
#include "serial/rs.h"

namespace kestrow::fake {

constexpr int DATA = RS_DATA - RS_BASE, MCR = RS_MCR - RS_BASE, LSR = RS_LSR - RS_BASE, MSR = RS_MSR - RS_BASE;

struct ScriptedLine : Line {
    struct Arrival {
        int cts_to;  // 1 on, 0 off, -1 unchanged
        std::string bytes;
    };
    // live_modem_lines(), fixed_modem_lines(): a device's are live, a pty's fixed, and a
    // network port's told with its input.
    bool live = false, fixed = false;
    bool cts = true;
    std::deque<Arrival> landed, later;
    std::string sent;
    std::vector<std::string> calls;

    void configure(const LineSettings & /*s*/) override {}
    void set_control(bool /*dtr*/, bool rts) override { calls.push_back(rts ? "rts on" : "rts off"); }
    uint8_t modem_status() override { return cts ? MODEM_CTS : 0; }
    bool live_modem_lines() const override { return live; }
    bool fixed_modem_lines() const override { return fixed; }
    std::size_t send(const uint8_t *p, std::size_t n) override
    {
        EXPECT_TRUE(cts) << "sent while the line says CTS is off";
        sent.append((const char *)p, n);
        calls.push_back("send " + std::string((const char *)p, n));
        return n;
    }
    std::size_t receive(uint8_t *p, std::size_t n) override
    {
        std::size_t k = 0;
        while (!landed.empty() && k < n) {
            Arrival &a = landed.front();
            if (a.cts_to >= 0)
                cts = a.cts_to == 1;
            a.cts_to = -1;
            std::size_t took = a.bytes.copy((char *)p + k, n - k);
            a.bytes.erase(0, took);
            k += took;
            if (a.bytes.empty())
                landed.pop_front();
        }
        calls.push_back(k ? "receive " + std::to_string(k) : "receive none");
        return k;
    }
    // The calls with the receives left out, for a test about what goes out and when.
    std::vector<std::string> calls_but_receives() const
    {
        std::vector<std::string> v;
        for (const std::string &c : calls)
            if (c.rfind("receive ", 0) != 0)
                v.push_back(c);
        return v;
    }
    void wait(unsigned events, int timeout_ms) override
    {
        calls.push_back(std::string((events & WAIT_OUTPUT) ? "wait for room " : "wait ") + std::to_string(timeout_ms));
        if (!later.empty()) {
            landed.push_back(later.front());
            later.pop_front();
        }
    }
};

// The model over a ScriptedLine that the test can reach; setup makes it the kind of line
// the test needs before the model opens it.
struct ScriptedUart {
    explicit ScriptedUart(std::function<void(ScriptedLine &)> setup = {}) : setup_(std::move(setup)) {}

    ScriptedLine *line = nullptr;
    Uart8250 uart{[this] {
        auto l = std::make_unique<ScriptedLine>();
        if (setup_)
            setup_(*l);
        line = l.get();
        return l;
    }};

    // RSputch's steps for each byte, CTS and room seen on.
    void put(const std::string &bytes)
    {
        for (char c : bytes) {
            ASSERT_TRUE(uart.read(MSR) & MSR_CTS);
            ASSERT_TRUE(uart.read(LSR) & LSR_THRE);
            uart.write(DATA, (uint8_t)c);
        }
    }
    // RSgetch's loop, bounded so that a fault fails instead of hanging.
    int get()
    {
        uart.write(MCR, MCR_OUT2 | MCR_RTS);
        for (int i = 0; i < 100; i++)
            if (uart.read(LSR) & LSR_DR) {
                int c = uart.read(DATA);
                uart.write(MCR, MCR_OUT2);
                return c;
            }
        return -1;
    }

private:
    std::function<void(ScriptedLine &)> setup_;
};

}  // namespace kestrow::fake
