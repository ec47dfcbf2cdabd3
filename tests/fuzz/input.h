// How the converter targets present their input: the first byte picks the
// options the daemon and skerry-index may pass (an encoding hint, a
// language, the binary check), and the rest ends right before an unmapped
// page, as a mapped message file may: QDBM is not instrumented, so the guard
// page is what catches its reads past the end.
#ifndef TESTS_FUZZ_INPUT_H
#define TESTS_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace fuzz {

struct convert_options {
    const char *encoding = nullptr;
    int language = 0;
    bool check_binary = false;
};

class guarded_input {
  public:
    guarded_input(const std::uint8_t *data, std::size_t size)
    {
        static const char *const encodings[] = {nullptr,  "UTF-8",       "ISO-8859-1", "Shift_JIS",
                                                "EUC-JP", "ISO-2022-JP", "UTF-16",     "x-unknown"};
        if (size > 0) {
            std::uint8_t b = *data++;
            size--;
            // Languages run from English (0) to "other" (4).
            options_ = {encodings[b & 7], (b >> 3) % 5, (b & 0x80) != 0};
        }
        static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        mapped_ = (size + page - 1) / page * page + page;
        map_ = mmap(nullptr, mapped_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map_ == MAP_FAILED || mprotect(static_cast<char *>(map_) + mapped_, page, PROT_NONE) != 0)
            std::abort();
        bytes_ = static_cast<char *>(map_) + mapped_ - size;
        size_ = size;
        if (size > 0)
            std::memcpy(bytes_, data, size);
    }
    ~guarded_input() { munmap(map_, mapped_ + static_cast<std::size_t>(sysconf(_SC_PAGESIZE))); }
    guarded_input(const guarded_input &) = delete;
    guarded_input &operator=(const guarded_input &) = delete;

    const char *bytes() const { return bytes_; }
    int size() const { return static_cast<int>(size_); }
    const convert_options &options() const { return options_; }

  private:
    convert_options options_;
    void *map_;
    std::size_t mapped_;
    char *bytes_;
    std::size_t size_;
};

} // namespace fuzz

#endif
