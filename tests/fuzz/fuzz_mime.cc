// Feeds arbitrary bytes to the MIME converter as the daemon calls it.
#include <climits>
#include <cstddef>
#include <cstdint>

#include "estdraft.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size >= INT_MAX)
        return 0;
    auto doc = est_doc_new_from_mime(reinterpret_cast<const char *>(data), static_cast<int>(size),
                                     nullptr, 0, false);
    doc->dump_draft();
    return 0;
}
