// The settings a run takes from the environment, checked before anything else happens (the
// report started, the port touched): a setting that is refused ends the run as it always has,
// with the same line and status, but before it could replace a report.
#pragma once

namespace kestrow {

// KESTROW_PROGRESS, KESTROW_TIMEOUT, KESTROW_CTS and KESTROW_PORT's form; ends the run at the
// first that is refused.
void check_settings();

}  // namespace kestrow
