// Feeds arbitrary bytes to the MIME converter as the daemon calls it.
#include <climits>
#include <cstddef>
#include <cstdint>

#include "estdraft.h"
#include "tests/fuzz/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size >= INT_MAX)
        return 0;
    fuzz::guarded_input in(data, size);
    const fuzz::convert_options &opt = in.options();
    auto doc = est_doc_new_from_mime(in.bytes(), in.size(), opt.encoding, opt.language, opt.check_binary);
    doc->dump_draft();
    return 0;
}
