#include "../../download/kestrow.h"
#include "dos.h"

FILE *OpenData(const char *path)
{
    // DOS refuses to open a directory itself; a device (CON, NUL, AUX) opens but is no file.
    FILE *f = fopen(path, "rb");
    if (f != NULL && dos_is_device(dos_stream_handle(f))) {
        fclose(f);
        return NULL;
    }
    return f;
}
