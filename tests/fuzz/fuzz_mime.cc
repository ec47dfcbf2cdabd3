// Feeds arbitrary bytes to the MIME converter as the daemon calls it; the
// first byte picks the options.
#include <climits>
#include <cstddef>
#include <cstdint>

#include "estdraft.h"
#include "tests/fuzz/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size >= INT_MAX)
        return 0;
    fuzz::convert_options opt = fuzz::take_options(data, size);
    auto doc = est_doc_new_from_mime(reinterpret_cast<const char *>(data), static_cast<int>(size),
                                     opt.encoding, opt.language, opt.check_binary);
    doc->dump_draft();
    return 0;
}
