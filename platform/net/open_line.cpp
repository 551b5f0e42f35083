#include "open_line.h"

#include "../line/cts_ignored.h"
#include "../line/fail.h"
#include "../platform.h"
#include "port_name.h"
#include "rfc2217_line.h"
#include "socket_line.h"

namespace kestrow {

namespace {

std::unique_ptr<Line> open_named(const std::string &port, const PortName &name, bool cts_ignored)
{
    switch (name.kind) {
    case PortName::Kind::Rfc2217: return Rfc2217Line::open(port, name.host, name.port, !cts_ignored, name.options);
    case PortName::Kind::Socket: return SocketLine::open(port, name.host, name.port);
    case PortName::Kind::Device: break;
    }
    return open_device(port, name.path);
}

}  // namespace

std::unique_ptr<Line> open_line(const std::string &port, bool cts_ignored)
{
    PortName name;
    std::string why;
    if (!parse_port_name(port, name, why))
        fail_open(port, why);
    std::unique_ptr<Line> line = open_named(port, name, cts_ignored);
    if (cts_ignored)
        line = std::make_unique<CtsIgnored>(std::move(line));
    return line;
}

}  // namespace kestrow
