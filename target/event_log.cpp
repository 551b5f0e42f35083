#include "event_log.h"

namespace kestrow::target {

EventLog::~EventLog()
{
    if (file_ != nullptr) {
        flush();
        std::fclose(file_);
    }
}

void EventLog::begin(Clock::time_point t, const char *kind)
{
    end_group();
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(t - epoch_).count();
    std::fprintf(file_, "%lld.%06lld %s", us / 1000000, us % 1000000, kind);
}

void EventLog::end_group()
{
    if (in_rx_)
        std::fputc('\n', file_);
    in_rx_ = false;
}

void EventLog::rx(Clock::time_point t, uint8_t byte)
{
    if (file_ == nullptr)
        return;
    if (!in_rx_) {
        begin(t, "rx");
        in_rx_ = true;
    }
    std::fprintf(file_, " %02x", byte);
}

void EventLog::tx(Clock::time_point t, uint8_t byte)
{
    if (file_ == nullptr)
        return;
    begin(t, "tx");
    std::fprintf(file_, " %02x\n", byte);
}

void EventLog::noise(Clock::time_point t, uint8_t sent, uint8_t received)
{
    if (file_ == nullptr)
        return;
    begin(t, "noise");
    std::fprintf(file_, " %02x %02x\n", sent, received);
}

void EventLog::record(Clock::time_point t, const char *kind, const std::string &text)
{
    if (file_ == nullptr)
        return;
    begin(t, kind);
    std::fprintf(file_, " %s\n", text.c_str());
}

void EventLog::flush()
{
    if (file_ == nullptr)
        return;
    end_group();
    std::fflush(file_);
}

}  // namespace kestrow::target
