// Told for every build that draws a status line: the one tally, and the progress line drawn
// from it while blocks go out.
#include "../../download/kestrow.h"
#include "status_line.h"
#include "status_text.h"
#include "tally.h"

namespace kestrow {

Tally &download_tally()
{
    static Tally t;
    return t;
}

namespace {

void show_progress(const Tally &t, int event)
{
    static bool started = false;
    static uint32_t first = 0;
    static unsigned resumes = 0;
    static int64_t start_ms = 0;

    if (t.phase != PHASE_DATA || (event != TOLD_PHASE && event != TOLD_BLOCK) || !status_line_wanted())
        return;
    int64_t now = monotonic_ms();
    bool resumed = status_line_resumes() != resumes;
    if (!started || resumed) {
        // The rate is measured afresh after a stop: the time stopped moved nothing.
        started = true;
        resumes = status_line_resumes();
        first = t.accepted;
        start_ms = now;
    }
    if (!resumed && !status_line_due(now))
        return;
    uint64_t sent = ((uint64_t)t.accepted - first) * BLOCK_LEN;
    status_line_draw(progress_text({t.accepted, t.blocks, t.size, t.resends, sent, now - start_ms}));
}

}  // namespace

}  // namespace kestrow

void Told(int event, uint32_t value, int answer)
{
    kestrow::Tally &t = kestrow::download_tally();
    t.told(event, value, answer);
    kestrow::show_progress(t, event);
}
