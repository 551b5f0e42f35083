#include "port_hint.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_LISTED = 6;  // one line, even on a machine with a rack of adapters

// ttyUSB2 before ttyUSB10.
bool natural_less(const std::string &a, const std::string &b)
{
    auto digits = [](const std::string &s) { return s.find_first_of("0123456789"); };
    std::size_t da = digits(a), db = digits(b);
    if (da == std::string::npos || db == std::string::npos || a.compare(0, da, b, 0, db) != 0)
        return a < b;
    std::string na = a.substr(da), nb = b.substr(db);
    return na.size() != nb.size() ? na.size() < nb.size() : na < nb;
}

std::vector<std::string> sorted_names(const fs::path &dir, const std::string &prefix)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end(), natural_less);
    return names;
}

// The kernel lists a ttyS for every UART it might have; sysfs says which have one (type 0: none).
bool has_uart(const fs::path &sys, const std::string &name)
{
    std::ifstream type(sys / "class/tty" / name / "type");
    int t = 0;
    return (type >> t) && t != 0;
}

bool names_a_device(const std::string &path)
{
    return path.compare(0, 5, "/dev/") == 0 || path.find('/') == std::string::npos;
}

std::string list_hint()
{
    std::vector<std::string> ports = serial_ports("/dev", "/sys");
    if (ports.empty())
        return "; no serial ports found";
    std::string s = "; serial ports here: ";
    for (std::size_t k = 0; k < ports.size() && k < MAX_LISTED; k++)
        s += (k ? ", " : "") + ports[k];
    if (ports.size() > MAX_LISTED)
        s += " and " + std::to_string(ports.size() - MAX_LISTED) + " more";
    return s;
}

bool in_group(gid_t gid)
{
    if (getegid() == gid)
        return true;
    int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? (std::size_t)n : 0);
    n = getgroups((int)groups.size(), groups.data());
    return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

std::string group_hint(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP) || st.st_gid == 0 ||
        in_group(st.st_gid))
        return "";
    group g{}, *found = nullptr;
    char buf[1024];
    if (getgrgid_r(st.st_gid, &g, buf, sizeof buf, &found) != 0 || found == nullptr)
        return "";
    std::string name = g.gr_name;
    return "; to use it, join the group " + name + " (sudo usermod -aG " + name + " $USER) and log in again";
}

}  // namespace

std::vector<std::string> serial_ports(const std::string &dev, const std::string &sys)
{
    std::vector<std::string> ports;
    std::set<std::string> named;  // kernel names a stable name already stands for
    fs::path by_id = fs::path(dev) / "serial/by-id";
    for (const std::string &id : sorted_names(by_id, "")) {
        std::error_code ec;
        fs::path target = fs::canonical(by_id / id, ec);
        std::string kernel = ec ? "" : target.filename().string();
        ports.push_back((by_id / id).string() + (kernel.empty() ? "" : " (" + kernel + ")"));
        named.insert(kernel);
    }
    // macOS makes each port twice, /dev/tty.NAME and /dev/cu.NAME, and the BSDs likewise
    // (ttyU0 and cuaU0): the tty one is for dialling in and blocks in open until carrier
    // (DCD) comes, the call-out one does not. Only the call-out names are listed.
    for (const char *prefix : {"cu.", "cua"})
        for (const std::string &name : sorted_names(dev, prefix))
            ports.push_back((fs::path(dev) / name).string());
    for (const char *prefix : {"ttyUSB", "ttyACM", "ttyS"}) {
        for (const std::string &name : sorted_names(dev, prefix)) {
            if (named.count(name) || (prefix[3] == 'S' && !has_uart(sys, name)))
                continue;
            ports.push_back((fs::path(dev) / name).string());
        }
    }
    return ports;
}

std::string port_hint(const std::string &path, int err)
{
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:  // a ttyS with no UART behind it
        // Elsewhere than /dev the path is one the user made (a link, a pty): no list for it.
        return names_a_device(path) ? list_hint() : "";
    case EACCES:
    case EPERM: return group_hint(path);
    default: return "";
    }
}

}  // namespace kestrow
