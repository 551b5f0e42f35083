#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../download/kestrow.h"

FILE *OpenData(const char *path)
{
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
    if (f == NULL)
        close(fd);
    return f;
}
