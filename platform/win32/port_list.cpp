#include "port_list.h"

#include <windows.h>

#include <algorithm>

namespace kestrow {

namespace {

constexpr std::size_t MAX_LISTED = 6;  // one line, as on Linux

unsigned number_of(const std::string &name)
{
    std::size_t at = name.find_first_of("0123456789");
    return at == std::string::npos ? 0 : (unsigned)std::strtoul(name.c_str() + at, nullptr, 10);
}

}  // namespace

std::vector<std::string> com_ports()
{
    std::vector<std::string> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return ports;
    for (DWORD k = 0;; k++) {
        char name[256], data[256];
        DWORD name_len = sizeof name, data_len = sizeof data - 1, type = 0;
        LONG rc = RegEnumValueA(key, k, name, &name_len, nullptr, &type, (BYTE *)data, &data_len);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS || type != REG_SZ)
            continue;           // a value too long for a port's name is none
        data[data_len] = '\0';  // the registry does not promise the terminating zero
        if (data[0] != '\0')
            ports.emplace_back(data);
    }
    RegCloseKey(key);
    std::sort(ports.begin(), ports.end(), [](const std::string &a, const std::string &b) {
        unsigned na = number_of(a), nb = number_of(b);
        return na != nb ? na < nb : a < b;
    });
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

std::string com_ports_hint()
{
    std::vector<std::string> ports = com_ports();
    if (ports.empty())
        return "; no serial ports found";
    std::string s = "; serial ports here: ";
    for (std::size_t k = 0; k < ports.size() && k < MAX_LISTED; k++)
        s += (k ? ", " : "") + ports[k];
    if (ports.size() > MAX_LISTED)
        s += " and " + std::to_string(ports.size() - MAX_LISTED) + " more";
    return s;
}

}  // namespace kestrow
