#include "fail.h"

#include <cstdio>
#include <cstdlib>

#include "../../serial/status.h"
#include "text.h"

namespace kestrow {

namespace {
bool failing = false;  // exit handlers must not touch the line that failed
void (*listener)(int status) = nullptr;

void told(int status)
{
    if (listener != nullptr)
        listener(status);
}
}  // namespace

void at_failure(void (*tell)(int status)) { listener = tell; }

bool line_failed() { return failing; }

void fail_open(const std::string &port, const std::string &why)
{
    failing = true;
    std::printf("Can not open port %s: %s\n", printable(port).c_str(), printable(why).c_str());
    told(ST_IOERR);
    std::exit(ST_IOERR);
}

void fail_port(const std::string &why)
{
    failing = true;
    std::printf("Port error: %s\n", printable(why).c_str());
    told(ST_IOERR);
    std::exit(ST_IOERR);
}

void fail_timeout(const std::string &message)
{
    failing = true;  // the line took nothing for the whole limit: nothing more is sent on the way out
    std::printf("%s\n", printable(message).c_str());
    told(ST_TIMEOUT);
    std::exit(ST_TIMEOUT);
}

}  // namespace kestrow
