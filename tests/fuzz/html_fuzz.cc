// Feeds arbitrary bytes to the HTML converter, and to the character
// reference decoder as markup text.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "estdraft.h"
#include "tests/fuzz/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size >= INT_MAX)
        return 0;
    fuzz::guarded_input in(data, size);
    const fuzz::convert_options &opt = in.options();
    auto doc = est_doc_new_from_html(in.bytes(), in.size(), opt.encoding, opt.language, opt.check_binary);
    if (doc)
        doc->dump_draft();
    est_check_binary(in.bytes(), in.size());
    std::string markup(in.bytes(), static_cast<std::size_t>(in.size()));
    est_html_raw_text(markup.c_str());
    return 0;
}
