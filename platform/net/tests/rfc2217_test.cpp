// The RFC 2217 client's bytes to the server and what it makes of the server's.
#include "platform/net/rfc2217.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace kestrow;
using namespace kestrow::telnet;
using namespace kestrow::rfc2217;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes sb(const Bytes &value)
{
    Bytes b = {IAC, SB, OPT_COM_PORT};
    for (uint8_t v : value) {
        b.push_back(v);
        if (v == IAC)
            b.push_back(IAC);
    }
    b.insert(b.end(), {IAC, SE});
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct ClientTest : ::testing::Test {
    Client c;

    Bytes take()
    {
        Bytes out = c.output();
        c.output().clear();
        return out;
    }
    // What the server sends; returns the data bytes.
    Bytes from_server(const Bytes &in)
    {
        Bytes data(in.size());
        data.resize(c.receive(in.data(), in.size(), data.data()));
        return data;
    }
    void agree()
    {
        take();
        from_server({IAC, DO, OPT_COM_PORT});
        take();
    }
};

TEST_F(ClientTest, AsksForTheOptionsAndSendsPortCommandsOnlyOnceTheServerTakesThem)
{
    EXPECT_EQ(take(), (Bytes{IAC, WILL, 44, IAC, WILL, 0, IAC, DO, 0}));
    from_server({IAC, WILL, 3, IAC, DO, 0});
    EXPECT_EQ(take(), (Bytes{IAC, DO, 3}));
    EXPECT_FALSE(c.agreed());
    from_server({IAC, DO, 44});
    EXPECT_TRUE(c.agreed());
    EXPECT_EQ(take(), cat({sb({SET_CONTROL, CONTROL_NO_FLOW}), sb({SET_CONTROL, CONTROL_DTR_OFF}),
                           sb({SET_CONTROL, CONTROL_RTS_OFF}), sb({SET_MODEMSTATE_MASK, 0x11})}));
}

TEST_F(ClientTest, SettingsBecomeTheFourCommands)
{
    agree();
    c.configure({57600, 8, 'N', 1});
    EXPECT_EQ(take(), cat({sb({SET_BAUDRATE, 0x00, 0x00, 0xE1, 0x00}), sb({SET_DATASIZE, 8}), sb({SET_PARITY, 1}),
                           sb({SET_STOPSIZE, 1})}));
    // An FF in a value is doubled; 1.5 stop bits (5-bit words) are RFC 2217's 3.
    c.configure({255, 5, 'S', 2});
    EXPECT_EQ(take(), cat({sb({SET_BAUDRATE, 0, 0, 0, 0xFF}), sb({SET_DATASIZE, 5}), sb({SET_PARITY, 5}),
                           sb({SET_STOPSIZE, 3})}));
    c.configure({0, 7, 'E', 2});  // a zero divisor: no rate to set
    EXPECT_EQ(take(), cat({sb({SET_DATASIZE, 7}), sb({SET_PARITY, 3}), sb({SET_STOPSIZE, 2})}));
}

TEST_F(ClientTest, ControlSendsOnlyTheLinesThatChange)
{
    agree();
    c.set_control(false, true);
    EXPECT_EQ(take(), sb({SET_CONTROL, CONTROL_RTS_ON}));
    c.set_control(false, false);
    EXPECT_EQ(take(), sb({SET_CONTROL, CONTROL_RTS_OFF}));
    c.set_control(true, true);
    EXPECT_EQ(take(), cat({sb({SET_CONTROL, CONTROL_DTR_ON}), sb({SET_CONTROL, CONTROL_RTS_ON})}));
    c.set_control(true, true);
    EXPECT_EQ(take(), Bytes{});
}

TEST_F(ClientTest, DataFfIsDoubledOutAndUndoubledIn)
{
    agree();
    const uint8_t block[] = {0x80, 0xFF, 0xFF, 0x00};
    c.send(block, sizeof block);
    EXPECT_EQ(take(), (Bytes{0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
    EXPECT_EQ(from_server({0x01, IAC, IAC, 0x7E}), (Bytes{0x01, 0xFF, 0x7E}));
}

TEST_F(ClientTest, ModemStateIsTheLastNotification)
{
    agree();
    EXPECT_FALSE(c.modem_state_known());
    EXPECT_EQ(from_server(cat({{'a'}, sb({107, 0x31}), {'b'}})), (Bytes{'a', 'b'}));
    EXPECT_TRUE(c.modem_state_known());
    EXPECT_EQ(c.modem_state(), MODEM_CTS | MODEM_DSR);  // the change bits are not state
    from_server(cat({sb({107, 0x01}), sb({107, 0xF0})}));
    EXPECT_EQ(c.modem_state(), MODEM_CTS | MODEM_DSR | MODEM_RI | MODEM_DCD);
    from_server(cat({sb({107, 0x01})}));
    EXPECT_EQ(c.modem_state(), 0);
}

TEST_F(ClientTest, MalformedNotificationsAreIgnored)
{
    agree();
    from_server(sb({107}));
    from_server(sb({107, 0x10, 0x10}));
    from_server({IAC, SB, 99, 107, 0x10, IAC, SE});  // another option's
    Bytes endless = {IAC, SB, 44, 107};
    endless.insert(endless.end(), 500, 0x10);
    endless.insert(endless.end(), {IAC, SE});
    from_server(endless);
    EXPECT_FALSE(c.modem_state_known());
}

struct AnswerRow {
    const char *name;
    LineSettings asked;
    Bytes answers;
    const char *fault;
};

// Test lists show the row's name, not its bytes.
void PrintTo(const AnswerRow &row, std::ostream *os) { *os << row.name; }

class AnswerTest : public ::testing::TestWithParam<AnswerRow> {};

TEST_P(AnswerTest, AnAppliedSettingThatDiffersIsAFault)
{
    const AnswerRow &row = GetParam();
    Client c;
    Bytes data(64);
    const Bytes agree = {IAC, DO, 44};
    c.receive(agree.data(), agree.size(), data.data());
    c.configure(row.asked);
    Bytes in(row.answers);
    data.resize(in.size());
    c.receive(in.data(), in.size(), data.data());
    EXPECT_EQ(c.fault(), row.fault);
}

const AnswerRow ANSWER_ROWS[] = {
    {"ser2net_acks",
     {57600, 8, 'N', 1},
     cat({sb({101, 0, 0, 0xE1, 0}), sb({102, 8}), sb({103, 1}), sb({104, 1}), sb({105, 1})}),
     ""},
    {"other_rate",
     {57600, 8, 'N', 1},
     sb({101, 0, 0, 0x25, 0x80}),
     "the server set the rate to 9600 bit/s, not 57600 bit/s"},
    {"other_parity", {57600, 8, 'N', 1}, sb({103, 3}), "the server set the parity to E, not N"},
    {"other_data_size", {57600, 8, 'N', 1}, sb({102, 7}), "the server set the data size to 7, not 8"},
    {"padded_rate_answer_taken_on_trust", {57600, 8, 'N', 1}, sb({101, 0, 0, 0, 0, 0, 0, 0xE1, 0}), ""},
    {"unasked_answer_ignored", {0, 8, 'N', 1}, sb({101, 0, 0, 0x25, 0x80}), ""},
};

INSTANTIATE_TEST_SUITE_P(Servers, AnswerTest, ::testing::ValuesIn(ANSWER_ROWS),
                         [](const auto &row) { return std::string(row.param.name); });

TEST_F(ClientTest, OnlyTheAnswerToTheLatestRequestCounts)
{
    agree();
    c.configure({9600, 8, 'N', 1});
    c.configure({57600, 8, 'N', 1});
    from_server(sb({101, 0, 0, 0x25, 0x80}));  // the answer to 9600
    EXPECT_EQ(c.fault(), "");
    from_server(sb({101, 0, 0, 0x25, 0x80}));  // 57600 was asked, 9600 applied
    EXPECT_NE(c.fault(), "");
}

TEST_F(ClientTest, RefusedOptionIsAFault)
{
    take();
    from_server({IAC, DONT, 44});
    EXPECT_EQ(c.fault(), "the server refused the COM port option (RFC 2217)");
    EXPECT_EQ(take(), Bytes{});  // a refusal is not answered, and no port command follows
}

TEST_F(ClientTest, OptionWithdrawnLaterIsAFault)
{
    agree();
    from_server({IAC, DONT, 44});
    EXPECT_NE(c.fault(), "");
}

}  // namespace
