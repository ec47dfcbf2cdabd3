// Feeds arbitrary bytes to the HTML converter, and to the character
// reference decoder as markup text.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "estdraft.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size >= INT_MAX)
        return 0;
    const char *buf = reinterpret_cast<const char *>(data);
    auto doc = est_doc_new_from_html(buf, static_cast<int>(size), nullptr, 0, false);
    if (doc)
        doc->dump_draft();
    est_check_binary(buf, static_cast<int>(size));
    std::string markup(buf, size);
    est_html_raw_text(markup.c_str());
    return 0;
}
