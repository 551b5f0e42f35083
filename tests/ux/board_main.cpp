// A stand-in for kestrow-target with the options the shell tests use:
//   ux_board --pty [--once] [--baud N] [--image FILE]
// It prints "listening on PTY", serves one download, writes what the board accepted to FILE,
// and exits 0 when the whole announced image came and the completion said so, 1 otherwise.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "paced_board.h"

int main(int argc, char **argv)
{
    unsigned baud = 0;
    const char *image = nullptr;
    for (int k = 1; k < argc; k++) {
        if (!std::strcmp(argv[k], "--pty") || !std::strcmp(argv[k], "--once")) {
        } else if (!std::strcmp(argv[k], "--baud") && k + 1 < argc) {
            baud = (unsigned)std::strtoul(argv[++k], nullptr, 10);
        } else if (!std::strcmp(argv[k], "--image") && k + 1 < argc) {
            image = argv[++k];
        } else {
            std::fprintf(stderr, "usage: %s --pty [--once] [--baud N] [--image FILE]\n", argv[0]);
            return 2;
        }
    }
    ux::PacedBoard paced(testing_support::accept_all, baud);
    std::printf("listening on %s\n", paced.port().c_str());
    std::fflush(stdout);
    paced.wait_closed(INT_MAX);
    paced.finish();

    auto messages = paced.board().messages();
    auto got = paced.board().image();
    if (image != nullptr)
        std::ofstream(image, std::ios::binary).write((const char *)got.data(), (std::streamsize)got.size());
    bool whole = messages.size() >= 4 && messages[2].kind == testing_support::Message::SIZE &&
                 messages[2].value() == got.size() && messages.back().kind == testing_support::Message::COMPLETION;
    return whole ? 0 : 1;
}
