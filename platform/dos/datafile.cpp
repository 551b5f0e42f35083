#include "../../download/kestrow.h"
#include "dos.h"

// The decoders for files with addresses do not fit in a .COM beside the rest: binary alone.
int FormatNamed(const char *name)
{
    const char *b = "binary";
    while (*name != '\0' && *name == *b) {
        name++;
        b++;
    }
    return *name == *b ? FMT_BINARY : -1;
}

const char *FormatNames(void) { return "binary (KESTROW.COM sends binary files only)"; }

FILE *OpenData(const char *path, struct DataImage *)
{
    // DOS refuses to open a directory itself; a device (CON, NUL, AUX) opens but is no file.
    FILE *f = fopen(path, "rb");
    if (f != NULL && dos_is_device(dos_stream_handle(f))) {
        fclose(f);
        return NULL;
    }
    return f;
}
