#include "fail.h"

#include <cstdio>

#include "../../serial/status.h"
#include "../run/ending.h"
#include "text.h"

namespace kestrow {

namespace {
bool failing = false;  // the ending must not touch the line that failed
}  // namespace

bool line_failed() { return failing; }

void fail_open(const std::string &port, const std::string &why)
{
    failing = true;
    std::printf("Can not open port %s: %s\n", printable(port).c_str(), printable(why).c_str());
    end_run(ST_IOERR);
}

void fail_port(const std::string &why)
{
    failing = true;
    std::printf("Port error: %s\n", printable(why).c_str());
    end_run(ST_IOERR);
}

void fail_timeout(const std::string &message)
{
    failing = true;  // the line took nothing for the whole limit: nothing more is sent on the way out
    std::printf("%s\n", printable(message).c_str());
    end_run(ST_TIMEOUT);
}

}  // namespace kestrow
