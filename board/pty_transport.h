// A pty pair: the host opens the slave side like a serial device.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transport.h"

namespace kestrow::board {

class PtyTransport : public Transport {
public:
    // rate: what a host finds the line set to before it sets its own (0: the pty's own).
    // Throws std::runtime_error with the system's reason when no pty can be had.
    static std::unique_ptr<PtyTransport> create(uint32_t rate = 0);
    ~PtyTransport() override;
    PtyTransport(const PtyTransport &) = delete;
    PtyTransport &operator=(const PtyTransport &) = delete;

    std::string where() const override { return path_; }
    bool modem_lines() const override { return false; }
    RtsRule rts_rule() const override { return RtsRule::None; }
    bool host_present() const override { return opens_ > 0; }
    void set_cts(bool /*on*/) override {}
    std::size_t send(const uint8_t *p, std::size_t n) override;
    void wait(WaitTime timeout, bool want_output, std::size_t max_bytes, LineSink &sink) override;
    // Closes both ends: the host reads a hangup, and the pty is no more.
    bool hang_up(bool reset) override;

private:
    PtyTransport(int master, int keeper, int watch, std::string path, uint32_t rate)
        : master_(master), keeper_(keeper), watch_(watch), path_(std::move(path)), rate_(rate)
    {
    }
    void reset_settings() const;
    void close_all();
    void look_at_rate(LineSink &sink);
    void watch_opens(LineSink &sink);
    // Into hold when given, else to the sink; true when nothing is left to read.
    bool read_master(LineSink &sink, std::size_t &budget, std::vector<uint8_t> *hold);
    void host_left(LineSink &sink, bool next_is_here);

    int master_, keeper_, watch_;
    std::string path_;
    uint32_t rate_;           // the board's, set on the line for each new host
    uint32_t told_rate_ = 0;  // the host's rate as last told to the sink
    int opens_ = 0;           // the host's open descriptions of the slave
    bool leaving_ = false;    // the host closed; its last bytes are still being read
};

}  // namespace kestrow::board
