// modem-reads: what a download asks of a serial device with live modem lines, for each kind
// of driver, with CTS steady. No adapter is needed or used: the stand-in device
// (platform/posix/testing) carries the bytes on a pty and answers the requests as the named
// kernel driver would. Prints one line per driver, per payload byte:
//   DRIVER PAYLOAD_BYTES TIOCMGET TIOCGICOUNT STATUS_USB_TRANSFERS WRITES CONTROL_REQUESTS_PER_BLOCK
//
//   modem-reads [BLOCKS]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "download/kestrow.h"
#include "platform/line/testing/bound_driver.h"
#include "platform/posix/testing/stand_in_device.h"

FILE *fp;

namespace {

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

// Runs blocks through the real driver; the first opens the line and is not counted.
void run(const char *driver, int blocks)
{
    kestrow::stand_in::Device device(driver);
    kestrow::stand_in::DeviceState &s = device.state();
    kestrow::MessageDriver com1 = kestrow::bound::make([&device] { return device.open_counted(); });
    kestrow::bound::Com1 bound(com1);
    RSinit(57600L);
    char block[BLOCK_LEN] = {};
    const uint8_t ok = BLOCK_OK_ID;
    // Modem-control requests are USB transfers on a bridge too, but per block, not per byte.
    bool bridge = kestrow::usb_bridge(driver);
    auto status_usb = [&] { return s.usb_transfers - (bridge ? s.sets + s.clears : 0); };
    long gets = 0, counts = 0, usb = 0, writes = 0, control = 0;
    for (int i = 0; i <= blocks; i++) {
        if (write(device.master(), &ok, 1) != 1)
            throw std::runtime_error(std::string("cannot answer: ") + std::strerror(errno));
        if (i == 1) {
            gets = s.gets;
            counts = s.count_calls;
            usb = status_usb();
            writes = s.writes;
            control = s.sets + s.clears;
        }
        PacketWrite(BLOCK_LEN, 0, block);
        drain(device.master(), BLOCK_LEN + 2);
    }
    auto bytes = (double)((long)blocks * BLOCK_LEN);
    std::printf("%s %ld %.4f %.4f %.4f %.4f %.2f\n", *driver ? driver : "unknown", (long)blocks * BLOCK_LEN,
                (double)(s.gets - gets) / bytes, (double)(s.count_calls - counts) / bytes,
                (double)(status_usb() - usb) / bytes, (double)(s.writes - writes) / bytes,
                (double)(s.sets + s.clears - control) / blocks);
}

}  // namespace

int main(int argc, char **argv)
{
    int blocks = argc > 1 ? (int)std::strtol(argv[1], nullptr, 10) : 100;
    if (blocks <= 0)
        blocks = 100;
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull < 0 || dup2(devnull, STDIN_FILENO) < 0)  // no key can come
        return 1;
    try {
        for (const char *driver : kestrow::stand_in::DRIVERS)
            run(driver, blocks);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "modem-reads: %s\n", e.what());
        return 1;
    }
    return 0;
}
