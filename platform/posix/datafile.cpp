#include <errno.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../download/kestrow.h"

namespace {

// Started with standard input, output or error closed, a program's first open would take
// that descriptor: the data file would pass for keys waiting on standard input, or output
// would go into it. /dev/null stands in for each that is missing.
void hold_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

}  // namespace

FILE *OpenData(const char *path)
{
    hold_standard_descriptors();
    // O_NONBLOCK: a FIFO must be refused, not waited on for a writer.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return NULL;
    }
    FILE *f = fdopen(fd, "rb");
    if (f == NULL) {
        close(fd);
        return NULL;
    }
    // One thread reads the file, a byte at a time: fgetc need not lock the stream each time.
    __fsetlocking(f, FSETLOCKING_BYCALLER);
    return f;
}
