// Windows has no signals to claim: Ctrl-C, Ctrl-Break and the console closing come on a
// thread of their own and end the program at once (console.cpp).
#include "../platform.h"
#include "../run/ending.h"

namespace kestrow {

void claim_end_signals() {}
void hold_end_signals(bool) {}

}  // namespace kestrow
