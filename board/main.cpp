// kestrow-target: a simulated target board for kestrow.
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "board.h"
#include "options.h"
#include "pty_transport.h"
#include "tcp_transport.h"

using namespace kestrow::board;

namespace {

std::FILE *open_report(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        throw UsageError("cannot write " + path + ": " + std::strerror(errno));
    return f;
}

int serve(const Options &o)
{
    // Both files are tried before the line exists, so a wrong path is a usage error.
    if (!o.board.image.empty())
        std::fclose(open_report(o.board.image));
    EventLog::Clock::time_point epoch = EventLog::Clock::now();
    EventLog log(o.log.empty() ? nullptr : open_report(o.log), epoch);
    std::unique_ptr<Transport> line;
    if (o.tcp)
        line = TcpTransport::listen(o.tcp_line, o.listen, o.tcp_port);
    else
        line = PtyTransport::create(o.board.baud);
    Board board(*line, o.board, o.faults, log, stdout);
    return board.run();
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    try {
        o = parse_options(argc, argv);
        if (o.help || o.version) {
            std::fputs(o.help ? usage() : version(), stdout);
            return 0;
        }
        return serve(o);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "kestrow-target: %s\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kestrow-target: %s\n", e.what());
        return 1;
    }
}
