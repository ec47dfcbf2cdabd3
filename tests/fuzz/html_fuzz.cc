// Feeds arbitrary bytes to the HTML converter, and to the character
// reference decoder as markup text. The first byte picks the options.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "estdraft.h"
#include "tests/fuzz/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size >= INT_MAX)
        return 0;
    fuzz::convert_options opt = fuzz::take_options(data, size);
    const char *buf = reinterpret_cast<const char *>(data);
    auto doc = est_doc_new_from_html(buf, static_cast<int>(size), opt.encoding, opt.language, opt.check_binary);
    if (doc)
        doc->dump_draft();
    std::string markup(buf, size);
    est_html_raw_text(markup.c_str());
    return 0;
}
