// What must be put back when SIGINT, SIGTERM or SIGHUP ends the program: the device's flags,
// the screen's status line. The console claims these signals first, to restore the terminal;
// the handler here runs each restore and then hands the signal on to the console's handler, or
// ends the program as the signal would have.
#pragma once

namespace kestrow {

// restore must be async-signal-safe. Claims the signals on the first call; a signal ignored
// from the start (nohup) stays ignored, since it cannot end the program. The restores run
// last registered first; registering one again changes nothing.
void restore_on_exit_signals(void (*restore)());

}  // namespace kestrow
