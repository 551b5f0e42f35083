#ifndef KESTROW_DOWNLOAD_TEXT_H
#define KESTROW_DOWNLOAD_TEXT_H

/* Names and values from outside (a file's name, a setting, what a server or a file says)
   reach a terminal only through here: control characters (C0, DEL, C1) and bytes that are
   no UTF-8 character could move the cursor, retitle the window or worse. */

/* How many bytes at s make its first character (0 at the end). *plain is 1 when a terminal
   may be given them as they are, 0 for a control character or a byte that starts no
   character; each of those is shown as one '?'. Each platform has its own, for its console's
   characters (UTF-8 on hosted builds, a code page on MS-DOS). */
unsigned TextUnit(const char *s, int *plain);

/* s as a message may quote it: s itself when every character is plain, else a copy with
   each one that is not as '?' (cut at TEXT_SHOWN_MAX bytes), which the next call reuses. */
#define TEXT_SHOWN_MAX 400
const char *ShownText(const char *s);

#endif
