// What a connect to a network serial server may take and what its failure says: the parts
// of connect_each that need no sockets, so that they are tested without connecting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrow {

// How connect_each ends when a key is pressed while it waits: the same words and status as
// the driver's other waits, naming the routine the wait is in (the line opens in RSinit).
constexpr const char *CONNECT_ABANDONED = "exit:RSinit()\n";

// One address that did not take the connection.
struct Attempted {
    std::string address;  // numeric, as getnameinfo gives it
    std::string why;      // the system's words
    int64_t waited_ms = 0;
    bool no_answer = false;  // the time ran out: why is the timeout's own
};

// The whole connect's limit: KESTROW_TIMEOUT's, 0 for none (a bad value was refused before).
int64_t connect_limit_ms();

// The time one more address may have: at most CONNECT_TIMEOUT_MS, and what is left of limit_ms
// (0: none) after elapsed_ms; 0 when nothing is left.
int64_t attempt_limit_ms(int64_t limit_ms, int64_t elapsed_ms);

// The reason "Can not open port" gives when no address took the connection: one address
// tried says the system's words (and how long it had no answer); several say the whole time,
// each address and its reason, and how many the limit left untried.
std::string connect_failure(const std::vector<Attempted> &tried, std::size_t untried, int64_t elapsed_ms,
                            int64_t limit_ms);

}  // namespace kestrow
