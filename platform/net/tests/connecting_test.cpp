// What a failed connect says and how long each address may take, without connecting.
#include "platform/net/connecting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/tcp.h"

namespace kestrow {
namespace {

Attempted silent(const char *address, int64_t ms) { return {address, "Connection timed out", ms, true}; }
Attempted refused(const char *address) { return {address, "Connection refused", 0, false}; }

struct Failure {
    const char *name;
    std::vector<Attempted> tried;
    std::size_t untried;
    int64_t elapsed_ms, limit_ms;
    const char *says;
};

class ConnectFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(ConnectFailure, TellsTheWholeTimeAndEachAddress)
{
    const Failure &f = GetParam();
    EXPECT_EQ(connect_failure(f.tried, f.untried, f.elapsed_ms, f.limit_ms), f.says);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailure,
    ::testing::Values(
        // One address: the system's words as they always were.
        Failure{"OneRefused", {refused("127.0.0.1")}, 0, 3, 0, "Connection refused"},
        Failure{"OneSilent", {silent("127.0.0.1", 5000)}, 0, 5004, 0, "Connection timed out (no answer in 5 s)"},
        Failure{"OneCut", {silent("127.0.0.1", 1500)}, 0, 1503, 1500,
                "Connection timed out (no answer in 1.5 s, KESTROW_TIMEOUT=1.5)"},
        Failure{"OneCutAfterResolving", {silent("127.0.0.1", 1995)}, 0, 2001, 2000,
                "Connection timed out (no answer in 2 s, KESTROW_TIMEOUT=2)"},
        Failure{"OneWithinALongLimit", {silent("::1", 5000)}, 0, 5001, 60000, "Connection timed out (no answer in 5 s)"},
        // Six that do not answer: 30 s, not "5 s".
        Failure{"SixSilent",
                {silent("127.0.0.2", 5000), silent("127.0.0.3", 5000), silent("127.0.0.4", 5000),
                 silent("127.0.0.5", 5000), silent("127.0.0.6", 5000), silent("127.0.0.7", 5000)},
                0, 30021, 0,
                "no connection in 30 s to any of 6 addresses (127.0.0.2: no answer in 5 s; 127.0.0.3: no answer in 5 s; "
                "127.0.0.4: no answer in 5 s; 127.0.0.5: no answer in 5 s; 127.0.0.6: no answer in 5 s; 127.0.0.7: no "
                "answer in 5 s)"},
        Failure{"Mixed", {silent("127.0.0.2", 5000), refused("::1")}, 0, 5012, 0,
                "no connection in 5 s to any of 2 addresses (127.0.0.2: no answer in 5 s; ::1: Connection refused)"},
        Failure{"AllRefusedAtOnce", {refused("127.0.0.2"), refused("127.0.0.3")}, 0, 1, 0,
                "no connection in 0.1 s to any of 2 addresses (127.0.0.2: Connection refused; 127.0.0.3: Connection "
                "refused)"},
        // KESTROW_TIMEOUT ends the whole connect: what was tried, and how many were not.
        Failure{"LimitLeavesSomeUntried", {silent("127.0.0.2", 5000), silent("127.0.0.3", 2000)}, 4, 7049, 7000,
                "no connection in 7 s (KESTROW_TIMEOUT=7) to any of 6 addresses (127.0.0.2: no answer in 5 s; "
                "127.0.0.3: no answer in 2 s; 4 not tried)"},
        Failure{"LimitGoneBeforeAny", {}, 1, 2300, 2000,
                "no connection in 2.3 s (KESTROW_TIMEOUT=2) to its address (1 not tried)"}),
    [](const ::testing::TestParamInfo<Failure> &i) { return std::string(i.param.name); });
// clang-format on

TEST(AttemptLimit, EachAddressAtMostFiveSecondsAllWithinTheLimit)
{
    EXPECT_EQ(attempt_limit_ms(0, 0), CONNECT_TIMEOUT_MS);
    EXPECT_EQ(attempt_limit_ms(0, 100000), CONNECT_TIMEOUT_MS) << "no limit: every address has its time";
    EXPECT_EQ(attempt_limit_ms(60000, 10000), CONNECT_TIMEOUT_MS);
    EXPECT_EQ(attempt_limit_ms(7000, 5000), 2000);
    EXPECT_EQ(attempt_limit_ms(7000, 7000), 0);
    EXPECT_EQ(attempt_limit_ms(7000, 9000), 0);
    EXPECT_EQ(attempt_limit_ms(1, 0), 1);
}

}  // namespace
}  // namespace kestrow
