#include "rfc2217.h"

namespace kestrow::rfc2217 {

namespace {

using namespace telnet;

constexpr const char PARITY_CODES[] = "NOEMS";  // RFC 2217 parity 1..5

const char *setting_name(uint8_t cmd)
{
    switch (cmd) {
    case SET_BAUDRATE: return "the rate";
    case SET_DATASIZE: return "the data size";
    case SET_PARITY: return "the parity";
    default: return "the stop size";
    }
}

std::string show(uint8_t cmd, uint32_t v)
{
    if (cmd == SET_PARITY && v >= 1 && v <= 5)
        return std::string(1, PARITY_CODES[v - 1]);
    return std::to_string(v) + (cmd == SET_BAUDRATE ? " bit/s" : "");
}

uint8_t parity_code(char parity)
{
    for (uint8_t i = 0; PARITY_CODES[i] != '\0'; i++)
        if (PARITY_CODES[i] == parity)
            return (uint8_t)(i + 1);
    return 1;
}

}  // namespace

Client::Client()
    : options_({OPT_BINARY, OPT_SGA, OPT_COM_PORT}, {OPT_BINARY, OPT_SGA, OPT_COM_PORT}),
      settings_{{{SET_BAUDRATE, 4, 0, 0}, {SET_DATASIZE, 1, 0, 0}, {SET_PARITY, 1, 0, 0}, {SET_STOPSIZE, 1, 0, 0}}}
{
    options_.request(WILL, OPT_COM_PORT, out_);
    options_.request(WILL, OPT_BINARY, out_);
    options_.request(DO, OPT_BINARY, out_);
    // The server's lines are as its last client or its own start left them; ours start as
    // the UART's idle state: no flow control, DTR and RTS off.
    control(CONTROL_NO_FLOW);
    control(CONTROL_DTR_OFF);
    control(CONTROL_RTS_OFF);
    command(SET_MODEMSTATE_MASK, MODEMSTATE_MASK, 1);
}

std::size_t Client::receive(const uint8_t *in, std::size_t n, uint8_t *data)
{
    return decoder_.decode(in, n, data, *this);
}

void Client::send(const uint8_t *p, std::size_t n) { put_data(out_, p, n); }

void Client::configure(const LineSettings &s)
{
    uint32_t stop = (s.data_bits == 5 && s.stop_bits == 2) ? 3 : (uint32_t)s.stop_bits;  // 3: one and a half
    const uint32_t values[] = {s.baud, (uint32_t)s.data_bits, parity_code(s.parity), stop};
    for (std::size_t i = 0; i < settings_.size(); i++) {
        Setting &set = settings_[i];
        if (values[i] == 0)
            continue;  // zero would ask for the current value: a stopped UART, not a setting
        set.asked = values[i];
        set.outstanding++;
        command(set.cmd, set.asked, set.size);
    }
}

void Client::set_control(bool dtr, bool rts)
{
    if (dtr != dtr_)
        control(dtr ? CONTROL_DTR_ON : CONTROL_DTR_OFF);
    if (rts != rts_)
        control(rts ? CONTROL_RTS_ON : CONTROL_RTS_OFF);
    dtr_ = dtr;
    rts_ = rts;
}

void Client::command(uint8_t cmd, uint32_t value, std::size_t size)
{
    uint8_t v[1 + 4] = {cmd};
    for (std::size_t i = 0; i < size; i++)
        v[1 + i] = (uint8_t)(value >> (8 * (size - 1 - i)));
    put_subnegotiation(agreed() ? out_ : deferred_, OPT_COM_PORT, v, 1 + size);
}

void Client::negotiation(uint8_t verb, uint8_t option)
{
    bool was_agreed = agreed();
    options_.receive(verb, option, out_);
    if (!was_agreed && agreed()) {
        out_.insert(out_.end(), deferred_.begin(), deferred_.end());
        deferred_.clear();
    }
    if (options_.refused(true, OPT_COM_PORT) || (was_agreed && !agreed()))
        fault_ = "the server refused the COM port option (RFC 2217)";
}

void Client::subnegotiation(uint8_t option, const uint8_t *value, std::size_t n, bool truncated)
{
    if (option != OPT_COM_PORT || truncated || n < 1)
        return;  // nothing of ours; a truncated command is garbage
    uint8_t cmd = value[0];
    if (cmd == SERVER + NOTIFY_MODEMSTATE && n == 2) {
        modem_ = value[1] & (MODEM_CTS | MODEM_DSR | MODEM_RI | MODEM_DCD);
        modem_known_ = true;
        return;
    }
    for (Setting &s : settings_)
        if (cmd == SERVER + s.cmd)
            answered(s, value + 1, n - 1);
}

// The server answers a setting with the value it applied. Only the answer to the latest
// request can say the line is wrong; earlier ones are for settings already replaced.
void Client::answered(Setting &s, const uint8_t *value, std::size_t n)
{
    if (s.outstanding == 0)
        return;
    s.outstanding--;
    if (s.outstanding > 0 || n != s.size)
        return;  // sredird, for one, pads its rate answer: take the odd size on trust
    uint32_t v = 0;
    for (std::size_t i = 0; i < n; i++)
        v = v << 8 | value[i];
    if (v != s.asked && fault_.empty())
        fault_ = "the server set " + std::string(setting_name(s.cmd)) + " to " + show(s.cmd, v) + ", not " +
                 show(s.cmd, s.asked);
}

}  // namespace kestrow::rfc2217
