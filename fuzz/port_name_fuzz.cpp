// Port strings (KESTROW_PORT) of any bytes: a refusal always says why; an accepted network
// port has a host and a port in range, options within their rules, and written back out in
// one canonical form it parses to the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/net/port_name.h"

namespace {

using kestrow::PortName;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// A host that only brackets allow (an IPv6 address, a zone) goes back in brackets.
std::string canonical(const PortName &n)
{
    bool plain = n.host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") ==
                 std::string::npos;
    std::string host = plain ? n.host : "[" + n.host + "]";
    std::string s =
        (n.kind == PortName::Kind::Rfc2217 ? "rfc2217://" : "socket://") + host + ":" + std::to_string(n.port) + "/?";
    const kestrow::PortOptions &o = n.options;
    if (o.ign_set_control)
        s += "&ign_set_control";
    if (o.poll_modem)
        s += "&poll_modem";
    if (o.timeout_ms > 0)
        s += "&timeout=" + std::to_string(o.timeout_ms / 1000) + "." +
             std::to_string(1000 + o.timeout_ms % 1000).substr(1);
    if (!o.logging.empty())
        s += "&logging=" + o.logging;
    return s;
}

bool same(const PortName &a, const PortName &b)
{
    return a.kind == b.kind && a.host == b.host && a.port == b.port &&
           a.options.ign_set_control == b.options.ign_set_control && a.options.poll_modem == b.options.poll_modem &&
           a.options.timeout_ms == b.options.timeout_ms && a.options.logging == b.options.logging;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    std::string s(reinterpret_cast<const char *>(data), size);
    PortName name;
    std::string why;
    if (!kestrow::parse_port_name(s, name, why)) {
        check(!why.empty());
        return 0;
    }
    if (name.kind == PortName::Kind::Device) {
        check(name.path == s);
        return 0;
    }
    const kestrow::PortOptions &o = name.options;
    check(!name.host.empty() && name.port >= 1);
    check(o.timeout_ms >= 0 && o.timeout_ms <= 3600 * 1000);
    check(o.logging.empty() || o.logging == "debug" || o.logging == "info" || o.logging == "warning" ||
          o.logging == "error");
    check(name.kind == PortName::Kind::Rfc2217 || (!o.ign_set_control && !o.poll_modem && o.timeout_ms == 0));
    PortName again;
    check(kestrow::parse_port_name(canonical(name), again, why));
    check(same(name, again));
    return 0;
}
