// The status line while blocks go out, on every build that draws one.
#include "../../download/kestrow.h"
#include "status_line.h"
#include "status_text.h"

void ShowProgress(uint32_t i, uint32_t pcktnum, uint32_t flen)
{
    using namespace kestrow;
    static bool started = false;
    static uint32_t last = 0, first = 0, resends = 0;
    static unsigned resumes = 0;
    static int64_t start_ms = 0;

    if (!status_line_wanted())
        return;
    int64_t now = monotonic_ms();
    bool resumed = status_line_resumes() != resumes;
    if (started && i == last)
        resends++;
    if (!started || resumed) {
        // The rate is measured afresh after a stop: the time stopped moved nothing.
        started = true;
        resumes = status_line_resumes();
        first = i;
        start_ms = now;
    }
    last = i;
    if (!resumed && !status_line_due(now))
        return;
    uint64_t sent = ((uint64_t)i - first) * BLOCK_LEN;
    status_line_draw(progress_text({i, pcktnum, flen, resends, sent, now - start_ms}));
}
