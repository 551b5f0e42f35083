// Files for the tests: a temporary directory that goes away, and reproducible content.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/kestrow-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string file(const std::string &name, const Bytes &content) const
    {
        std::string p = path_ + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p, std::ios::binary).write((const char *)content.data(), (std::streamsize)content.size());
        return p;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

inline Bytes random_bytes(std::size_t n, unsigned seed = 1)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto &x : b)
        x = (uint8_t)gen();
    return b;
}

}  // namespace testing_support
