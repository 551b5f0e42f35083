// What outside text becomes on its way to the screen: terminal controls and bytes that are
// no UTF-8 character turn to '?', everything else stays as typed.
#include <gtest/gtest.h>

#include <string>

#include "download/text.h"
#include "platform/run/text.h"

namespace kestrow {
namespace {

struct Shown {
    std::string in, out;
};

class Printable : public ::testing::TestWithParam<Shown> {};

TEST_P(Printable, ControlsAndBrokenUtf8BecomeOneMarkEach)
{
    const Shown &row = GetParam();
    EXPECT_EQ(printable(row.in), row.out);
    if (row.in.find('\0') != std::string::npos)
        return;  // the core's strings end there
    // The core's copy agrees, and plain text is handed back itself.
    const char *core = ShownText(row.in.c_str());
    EXPECT_EQ(std::string(core), row.out);
    EXPECT_EQ(core == row.in.c_str(), row.in == row.out);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Printable,
    ::testing::Values(Shown{"/dev/ttyUSB0", "/dev/ttyUSB0"},
                      Shown{"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
                      Shown{"\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xef\xbf\xbd",
                            "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xef\xbf\xbd"},
                      Shown{"a\x1b]2;owned\x07z", "a?]2;owned?z"}, Shown{"a\x1b[2Jb\x7f", "a?[2Jb?"},
                      Shown{"\t\r\n\x01\x1f", "?????"},
                      // C1 controls: raw bytes, and as UTF-8 (U+009B is C2 9B); U+00A0 is text.
                      Shown{"x\x9b"
                            "31m",
                            "x?31m"},
                      Shown{"x\xc2\x9b"
                            "31m",
                            "x?31m"},
                      Shown{"\xc2\x80\xc2\x9f\xc2\xa0", "??\xc2\xa0"},
                      // Overlong forms, surrogates, past U+10FFFF, stray and cut-short sequences.
                      Shown{"\xc0\x9b\xc1\xbf", "????"}, Shown{"\xe0\x80\x9b", "???"}, Shown{"\xed\xa0\x80", "???"},
                      Shown{"\xf4\x90\x80\x80", "????"}, Shown{"\xf5\xff\xfe", "???"}, Shown{"\xbf\x80", "??"},
                      Shown{"\xe6\x97", "??"}, Shown{"\xe6\x97z", "??z"}, Shown{"\xf0\x9f\x98", "???"},
                      Shown{std::string("a\0b", 3), "a?b"}),
    [](const ::testing::TestParamInfo<Shown> &i) { return "Row" + std::to_string(i.index); });

TEST(ShownText, CutsOnlyAChangedCopyAndNeverInsideACharacter)
{
    std::string plain(5000, 'a');
    EXPECT_EQ(ShownText(plain.c_str()), plain.c_str());
    std::string marked = "\x1b" + std::string(TEXT_SHOWN_MAX - 2, 'a') + "\xc3\xa9";
    std::string shown = ShownText(marked.c_str());
    EXPECT_EQ(shown, "?" + std::string(TEXT_SHOWN_MAX - 2, 'a'));
}

}  // namespace
}  // namespace kestrow
