// modem-reads: what the driver's per-byte MSR reads ask of a serial device with live modem
// lines, for each kind of driver, with CTS steady. No adapter is needed or used: a pty
// carries the bytes and a counting stand-in answers the modem-line requests as the named
// kernel driver would (see platform/posix/modem_port.cpp). Prints one line per driver:
//   DRIVER BYTES TIOCMGET_PER_BYTE TIOCGICOUNT_PER_BYTE
//
//   modem-reads [BLOCKS]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "download/kestrow.h"
#include "platform/posix/tty_line.h"
#include "platform/uart/uart8250.h"
#include "serial/rs.h"

FILE *fp;

namespace {

kestrow::Uart8250 *com1;

// The port the driver reaches, for as long as it is in scope.
struct Com1 {
    explicit Com1(kestrow::Uart8250 &uart) { com1 = &uart; }
    ~Com1() { com1 = nullptr; }
    Com1(const Com1 &) = delete;
    Com1 &operator=(const Com1 &) = delete;
};

struct CountingPort : kestrow::ModemPort {
    std::string name;
    long gets = 0, counts_asked = 0;

    explicit CountingPort(std::string driver) : name(std::move(driver)) {}
    bool set(int, int) override { return true; }
    bool clear(int, int) override { return true; }
    bool get(int, int &bits) override
    {
        gets++;
        bits = TIOCM_CTS | TIOCM_DSR;
        return true;
    }
    bool counts(int, serial_icounter_struct &c) override
    {
        counts_asked++;
        c = serial_icounter_struct{};
        return true;
    }
    std::string driver(int) override { return name; }
};

int open_pty(std::string &path)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return -1;
    path = ptsname(master);
    return master;
}

void drain(int master, long n)
{
    char buf[4096];
    while (n > 0) {
        ssize_t r = read(master, buf, sizeof buf);
        if (r <= 0)
            return;
        n -= r;
    }
}

// Runs blocks through the real driver; returns false when the line could not be had.
bool run(const std::string &driver, int blocks)
{
    std::string path;
    int master = open_pty(path);
    int keeper = master < 0 ? -1 : open(path.c_str(), O_RDWR | O_NOCTTY);
    if (keeper < 0)
        return false;
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    auto port = std::make_unique<CountingPort>(driver);
    CountingPort *counted = port.get();
    kestrow::Uart8250 uart([&] { return std::unique_ptr<kestrow::Line>(kestrow::TtyLine::open(path, std::move(port))); });
    Com1 bound(uart);
    char block[BLOCK_LEN] = {};
    const uint8_t ok = BLOCK_OK_ID;
    long gets = 0, asked = 0, bytes = 0;
    for (int i = 0; i <= blocks; i++) {
        if (write(master, &ok, 1) != 1)
            return false;
        if (i == 1) {  // the first block opens the line
            gets = counted->gets;
            asked = counted->counts_asked;
        }
        PacketWrite(BLOCK_LEN, 0, block);
        drain(master, BLOCK_LEN + 2);
        if (i > 0)
            bytes += BLOCK_LEN + 2;
    }
    std::printf("%s %ld %.3f %.3f\n", driver.empty() ? "unknown" : driver.c_str(), bytes,
                (double)(counted->gets - gets) / (double)bytes, (double)(counted->counts_asked - asked) / (double)bytes);
    close(keeper);
    close(master);
    return true;
}

}  // namespace

void out_port(int port, int value) { com1->write(port - RS_BASE, (uint8_t)value); }
int in_port(int port) { return com1->read(port - RS_BASE); }

int main(int argc, char **argv)
{
    int blocks = argc > 1 ? (int)std::strtol(argv[1], nullptr, 10) : 100;
    if (blocks <= 0)
        blocks = 100;
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull < 0 || dup2(devnull, STDIN_FILENO) < 0)  // no key can come
        return 1;
    for (const char *driver : {"ftdi_sio", "cp210x", "serial8250", "ch341", ""})
        if (!run(driver, blocks)) {
            std::fprintf(stderr, "modem-reads: no pty: %s\n", std::strerror(errno));
            return 1;
        }
    return 0;
}
