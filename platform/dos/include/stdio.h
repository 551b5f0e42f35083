#ifndef KESTROW_DOS_STDIO_H
#define KESTROW_DOS_STDIO_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dos_stream FILE;

#define EOF (-1)
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define BUFSIZ 512
#define FOPEN_MAX 3
#define _IOFBF 0
#define _IOLBF 1
#define _IONBF 2

extern FILE *stdout;

/* Streams read files only: modes "r" and "rb", both binary. */
FILE *fopen(const char *path, const char *mode);
int fclose(FILE *f);
int fseek(FILE *f, long off, int whence);
long ftell(FILE *f);
int fgetc(FILE *f);
size_t fread(void *p, size_t size, size_t n, FILE *f);
int setvbuf(FILE *f, char *buf, int mode, size_t size);

/* Directives: %d %i %u %x %c %s, with l on d, i, u and x; and %%. */
int printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintf(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

#ifdef __cplusplus
}
#endif

#endif
