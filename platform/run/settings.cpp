#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../download/status.h"
#include "../line/fail.h"
#include "../line/stall.h"
#include "../net/port_name.h"
#include "../platform.h"
#include "../status/status_text.h"
#include "ending.h"

namespace kestrow {

void check_settings()
{
    progress_allowed();
    const char *limit = std::getenv("KESTROW_TIMEOUT");
    if (parse_stall_limit(limit) < 0) {
        std::printf("%s, not '%s'\n", STALL_LIMIT_RULE, printable(limit).c_str());
        end_run(ST_USAGE);
    }
    const char *cts = std::getenv("KESTROW_CTS");
    if (cts != nullptr && *cts != '\0' && std::string(cts) != "ignore") {
        // A bad value, as every other setting's: status 2, before the port is touched.
        std::printf("KESTROW_CTS must be 'ignore' or unset, not '%s'\n", printable(cts).c_str());
        end_run(ST_USAGE);
    }
    const char *env = std::getenv("KESTROW_PORT");
    std::string port = (env != nullptr && *env != '\0') ? env : default_port();
    PortName name;
    std::string why;
    if (!parse_port_name(port, name, why))
        fail_open(port, why);
}

}  // namespace kestrow
