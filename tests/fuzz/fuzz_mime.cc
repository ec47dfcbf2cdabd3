// Feeds arbitrary bytes to the MIME converter as the daemon calls it. The
// bytes end right before an unmapped page, as a mapped message file may:
// QDBM is not instrumented, so this is what catches its reads past the end.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "estdraft.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size >= INT_MAX)
        return 0;
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t mapped = (size + page - 1) / page * page + page;
    void *map = mmap(nullptr, mapped + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (map == MAP_FAILED || mprotect(static_cast<char *>(map) + mapped, page, PROT_NONE) != 0)
        std::abort();
    char *buf = static_cast<char *>(map) + mapped - size;
    if (size > 0)
        std::memcpy(buf, data, size);
    auto doc = est_doc_new_from_mime(buf, static_cast<int>(size), nullptr, 0, false);
    doc->dump_draft();
    munmap(map, mapped + page);
    return 0;
}
