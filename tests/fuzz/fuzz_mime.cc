// Feeds arbitrary bytes to the MIME converter as the daemon calls it, and
// checks that every attribute and text it gives is valid UTF-8.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "est/encoding.h"
#include "estdraft.h"
#include "tests/fuzz/input.h"

namespace {

void require_utf8(const std::string &s)
{
    if (!est::is_utf8(s.data(), s.size()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size >= INT_MAX)
        return 0;
    fuzz::guarded_input in(data, size);
    const fuzz::convert_options &opt = in.options();
    auto doc = est_doc_new_from_mime(in.bytes(), in.size(), opt.encoding, opt.language, opt.check_binary);
    for (const auto &[name, value] : doc->attrs()) {
        require_utf8(name);
        require_utf8(value);
    }
    for (const std::string &text : doc->texts())
        require_utf8(text);
    for (const std::string &text : doc->hidden_texts())
        require_utf8(text);
    doc->dump_draft();
    return 0;
}
