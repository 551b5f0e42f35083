#include "text.h"

#include "../../download/text.h"

namespace kestrow {

std::string printable(const std::string &text)
{
    std::string shown;
    const char *s = text.c_str();
    const char *end = s + text.size();
    // A NUL inside the string ends TextUnit's walk but not the text: it is a control too.
    while (s < end) {
        int plain = 0;
        unsigned n = TextUnit(s, &plain);
        if (n == 0) {
            shown += '?';
            s++;
        } else {
            shown.append(plain ? std::string(s, n) : std::string("?"));
            s += n;
        }
    }
    return shown;
}

}  // namespace kestrow
