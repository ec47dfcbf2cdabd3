// Parses every input as the control tool's command words, one word per
// NUL-separated piece.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "skerryctl/cmdparse.h"

namespace {

FILE *devnull;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // The refusals and help lines would drown the fuzzer's own output.
    devnull = std::fopen("/dev/null", "w");
    if (devnull == nullptr) {
        std::perror("/dev/null");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::string> words;
    if (size > 0) {
        words.emplace_back();
        for (std::size_t i = 0; i < size; i++) {
            if (data[i] == '\0')
                words.emplace_back();
            else
                words.back().push_back(static_cast<char>(data[i]));
        }
    }
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    ctl_parse_args(static_cast<int>(words.size()), argv.data(), devnull);
    return 0;
}
