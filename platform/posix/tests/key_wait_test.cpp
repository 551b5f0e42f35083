// A wait on the line while the key test already says yes: standard input is a file with
// bytes left, which no poll can report. The wait must not start, or a silent board would
// hold an abandoned download for the wait's whole length (here: for ever).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/posix/tty_line.h"
#include "pty_pair.h"

TEST(KeyAlreadyWaiting, AWaitForTheBoardReturnsAtOnce)
{
    char name[] = "/tmp/kestrow-keys-XXXXXX";
    int keys = mkstemp(name);
    ASSERT_GE(keys, 0);
    unlink(name);
    ASSERT_EQ(write(keys, "q", 1), 1);
    ASSERT_EQ(lseek(keys, 0, SEEK_SET), 0);
    ASSERT_EQ(dup2(keys, STDIN_FILENO), STDIN_FILENO);
    close(keys);

    testing_support::Pty pty;  // a board that never answers
    auto line = kestrow::TtyLine::open(pty.path());
    line->wait(kestrow::WAIT_INPUT, -1);
    SUCCEED();
}
