// The transcript of a download that every answer accepted, as kestrow prints it.
#pragma once

#include <string>

namespace terminal_tests {

inline std::string transcript(std::size_t size)
{
    return "file size = " + std::to_string(size) +
           " load address = 0x10000\nSend start ID...\nSend load address...\nSend file size...\n"
           "Send packet data...\nData transfer finished.\ncomplete!\n";
}

// The transcript up to the line that starts with `upto`, included.
inline std::string transcript_upto(std::size_t size, const std::string &upto)
{
    std::string t = transcript(size);
    return t.substr(0, t.find('\n', t.find(upto)) + 1);
}

}  // namespace terminal_tests
