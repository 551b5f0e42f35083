// kestrow-target: a simulated target board for kestrow.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include <unistd.h>

#include "board.h"
#include "options.h"
#include "output_file.h"
#include "platform/run/text.h"
#include "pty_transport.h"
#include "tcp_transport.h"

using namespace kestrow::board;

namespace {

// Opened before the line exists, so that a wrong path is a usage error.
int try_output(const std::string &path, bool truncate)
{
    try {
        return open_output(path, truncate);
    } catch (const std::runtime_error &e) {
        throw UsageError(e.what());
    }
}

std::FILE *open_log(const std::string &path)
{
    int fd = try_output(path, true);
    std::FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        close(fd);
        throw UsageError("cannot write " + path + ": " + std::strerror(errno));
    }
    return f;
}

// Two writers of one file would each cut the other's bytes short.
void keep_apart(int image, const std::string &image_path, std::FILE *log, const std::string &log_path)
{
    int log_fd = log != nullptr ? fileno(log) : -1;
    if (image >= 0 && log_fd >= 0 && same_file(image, log_fd))
        throw UsageError("--image and --log name one file: " + image_path + " and " + log_path);
    if (image >= 0 && same_file(image, STDOUT_FILENO))
        throw UsageError("--image " + image_path + " is the standard output, where the summaries go");
    if (log_fd >= 0 && same_file(log_fd, STDOUT_FILENO))
        throw UsageError("--log " + log_path + " is the standard output, where the summaries go");
}

int serve(const Options &o)
{
    // The image is only tried: what it holds stays until a download replaces it.
    int image = o.board.image.empty() ? -1 : try_output(o.board.image, false);
    std::FILE *log_file = nullptr;
    try {
        log_file = o.log.empty() ? nullptr : open_log(o.log);
        keep_apart(image, o.board.image, log_file, o.log);
    } catch (...) {
        if (image >= 0)
            close(image);
        if (log_file != nullptr)
            std::fclose(log_file);
        throw;
    }
    if (image >= 0)
        close(image);
    EventLog::Clock::time_point epoch = EventLog::Clock::now();
    EventLog log(log_file, epoch, o.log);
    std::unique_ptr<Transport> line;
    if (o.tcp)
        line = TcpTransport::listen(o.tcp_line, o.listen, o.tcp_port);
    else
        line = PtyTransport::create(o.board.baud);
    Board board(*line, o.board, o.faults, log, stdout);
    int status = board.run();
    log.close();
    // A summary that never reached its reader is no success.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        throw std::runtime_error(std::string("cannot write the standard output: ") +
                                 (errno != 0 ? std::strerror(errno) : "a summary was lost"));
    return status;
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
        std::fprintf(stderr, "kestrow-target: %s\n", kestrow::printable(e.what()).c_str());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kestrow-target: %s\n", kestrow::printable(e.what()).c_str());
        return 1;
    }
}
