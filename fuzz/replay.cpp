// Runs a fuzz target once on each file named, or on each file in each directory named: the
// seed and regression inputs, in trees built without libFuzzer (so also with GCC and its
// sanitizers, and within reach of clang-tidy).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size);

namespace {

int replay(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    int failures = 0, inputs = 0;
    for (int i = 1; i < argc; i++) {
        std::filesystem::path p(argv[i]);
        if (!std::filesystem::is_directory(p)) {
            failures += replay(p);
            inputs++;
            continue;
        }
        for (const auto &entry : std::filesystem::directory_iterator(p)) {
            if (entry.is_regular_file()) {
                failures += replay(entry.path());
                inputs++;
            }
        }
    }
    std::printf("%d inputs\n", inputs);
    return failures != 0 || inputs == 0;
}
