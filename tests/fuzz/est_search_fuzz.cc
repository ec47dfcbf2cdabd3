// Any bytes as a phrase, attribute expression and order expression: the
// search must answer or fail cleanly, never crash or hang.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "est/database.h"

namespace {

// A small database in a temporary directory, removed when the run ends.
struct Fixture {
    std::string dir;
    std::unique_ptr<est::Database> db;

    Fixture()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "est-fuzz-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        int ecode;
        db = est::Database::open(dir + "/db", est::DBWRITER | est::DBCREAT, &ecode);
        db->add_attr_index("s", est::IDXATTRSTR);
        const char *texts[] = {"United Nations", "東京都の天気", "ＡＢＣ ｶﾀｶﾅ", "interval internal"};
        int n = 0;
        for (const char *t : texts) {
            est::Document doc;
            doc.add_attr("@uri", "u" + std::to_string(n));
            doc.add_attr("s", t);
            doc.add_attr("@cdate", "2000-01-0" + std::to_string(++n));
            doc.add_text(t);
            db->put_doc(doc, 0);
        }
    }
    ~Fixture()
    {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

est::Database &fixture()
{
    static Fixture f;
    return *f.db;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The input is split at NUL bytes: options, phrase, attribute, order.
    std::string in(reinterpret_cast<const char *>(data), size);
    std::string parts[4];
    std::size_t at = 0;
    for (int i = 0; i < 4 && at <= in.size(); i++) {
        std::size_t nul = in.find('\0', at);
        if (nul == std::string::npos)
            nul = in.size();
        parts[i] = in.substr(at, nul - at);
        at = nul + 1;
    }
    est::Condition cond;
    int options = parts[0].empty() ? 0 : static_cast<unsigned char>(parts[0][0]);
    static const int forms[] = {0, est::Condition::SIMPLE, est::Condition::ROUGH, est::Condition::UNION,
                                est::Condition::ISECT};
    cond.set_options(forms[options % 5]);
    cond.set_phrase(parts[1]);
    if (!parts[2].empty())
        cond.add_attr(parts[2]);
    cond.set_order(parts[3]);
    fixture().search(cond);
    return 0;
}
