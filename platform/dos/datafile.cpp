#include "../../download/kestrow.h"
#include "../../serial/status.h"
#include "dos.h"

FILE *OpenData(const char *path, struct DataImage *img)
{
    // The decoders for files with addresses do not fit in a .COM beside the rest.
    if (img->fmt != FMT_BINARY) {
        img->sts = ST_USAGE;
        const char *say = "KESTROW.COM sends binary files only (no --format)";
        unsigned i = 0;
        for (; say[i] != '\0'; i++)
            img->why[i] = say[i];
        img->why[i] = '\0';
        return NULL;
    }
    // DOS refuses to open a directory itself; a device (CON, NUL, AUX) opens but is no file.
    FILE *f = fopen(path, "rb");
    if (f != NULL && dos_is_device(dos_stream_handle(f))) {
        fclose(f);
        return NULL;
    }
    return f;
}
