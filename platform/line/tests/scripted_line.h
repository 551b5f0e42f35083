// A scripted Line for the driver's tests (here and in platform/net/tests): it records every
// call that would reach the system, and lets the scripted arrivals land one at each wait, as
// news from a peer does; the next receive takes what has landed.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/line/message_driver.h"

namespace kestrow::fake {

struct ScriptedLine : Line {
    struct Arrival {
        int cts_to;  // 1 on, 0 off, -1 unchanged
        std::string bytes;
    };
    // live_modem_lines(), fixed_modem_lines(): a device's are live, a pty's fixed, and a
    // network port's told with its input.
    // cts_per_message(): a USB bridge's.
    bool live = false, fixed = false, per_message = false;
    bool cts = true;
    int cts_reads = 0;
    std::function<void()> on_wait;
    std::deque<Arrival> landed, later;
    std::string sent;
    std::vector<std::string> calls;

    void configure(const LineSettings & /*s*/) override {}
    void set_control(bool /*dtr*/, bool rts) override { calls.push_back(rts ? "rts on" : "rts off"); }
    uint8_t modem_status() override
    {
        cts_reads++;
        return cts ? MODEM_CTS : 0;
    }
    bool live_modem_lines() const override { return live; }
    bool fixed_modem_lines() const override { return fixed; }
    bool cts_per_message() const override { return per_message; }
    int full_sends = 0;  // sends still to find no room
    std::size_t send(const uint8_t *p, std::size_t n) override
    {
        EXPECT_TRUE(cts) << "sent while the line says CTS is off";
        if (full_sends > 0) {
            full_sends--;
            calls.push_back("send none");
            return 0;
        }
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
        if (on_wait)
            on_wait();
        if (!later.empty()) {
            landed.push_back(later.front());
            later.pop_front();
        }
    }
};

// What ends a scripted run on a key: the message the driver would print before exiting.
struct Abandoned {
    std::string message;
};

// The driver over a ScriptedLine that the test can reach; setup makes it the kind of line the
// test needs before the driver opens it. A key is there from the key_at'th wait on (-1: never).
struct ScriptedDriver {
    explicit ScriptedDriver(std::function<void(ScriptedLine &)> setup = {}, StallLimit stall = {})
        : setup_(std::move(setup)),
          driver([this] { return open(); }, std::move(stall), [this](bool look) { return key_test(look); },
                 [](const char *m) { throw Abandoned{m}; })
    {
    }

private:
    std::function<void(ScriptedLine &)> setup_;  // first: the driver's opener uses it

public:
    ScriptedLine *line = nullptr;
    int key_at = -1;
    int waits = 0;
    int looks = 0, key_tests = 0;  // the key test's calls that asked the console, and all
    MessageDriver driver;

    void put(const std::string &bytes)
    {
        for (char c : bytes)
            driver.put((uint8_t)c);
    }
    int get() { return driver.get(); }

private:
    std::unique_ptr<Line> open()
    {
        auto l = std::make_unique<ScriptedLine>();
        if (setup_)
            setup_(*l);
        l->on_wait = [this] { waits++; };
        line = l.get();
        return l;
    }
    bool key_test(bool look)
    {
        key_tests++;
        looks += look;
        return key_at >= 0 && waits >= key_at;
    }
};

}  // namespace kestrow::fake
