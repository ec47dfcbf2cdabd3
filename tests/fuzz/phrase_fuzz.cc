// Searches a small database with every input: the first byte picks the
// phrase syntax, the first line after it is the phrase, the next line an
// attribute expression and the one after it an order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include "est/condition.h"
#include "est/database.h"
#include "est/error.h"

namespace {

// Set once at start-up and shared by all inputs; remove_db uses both at exit.
std::string db_dir;
est::Database *db;

const char *const kTexts[] = {
    "United Nations general assembly",
    "Formula One champion and victory lap",
    "european union sphere atmosphere",
    "東京都の天気は晴れ",
    "ＡＢＣ ｶﾀｶﾅ Straße",
    "the and or",
};

// The database goes first, since its files lie in the directory removed next. The error_code
// overload keeps a failed removal from throwing inside an exit handler.
void remove_db()
{
    delete db;
    std::error_code ec;
    std::filesystem::remove_all(db_dir, ec);
}

// Cuts the first line off rest and returns it without its newline. Given "a\nb", successive calls
// return "a", "b" and then empty views: with no newline left, substr takes the whole remainder and
// rest becomes empty, so short inputs need no check of their own.
std::string_view next_line(std::string_view &rest)
{
    std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    return line;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    char dir[] = "/tmp/phrase_fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    db_dir = dir;
    int ecode = 0;
    db = est::Database::open(db_dir + "/db", est::DBWRITER | est::DBCREAT, &ecode).release();
    if (db == nullptr) {
        std::fprintf(stderr, "%s\n", est::err_msg(ecode));
        std::exit(1);
    }
    // Registered after db_dir was constructed, so the handler runs before that string is
    // destroyed.
    std::atexit(remove_db);
    db->add_attr_index("@title", est::IDXATTRSTR);
    db->add_attr_index("@cdate", est::IDXATTRNUM);
    int n = 0;
    for (const char *text : kTexts) {
        est::Document doc;
        n++;
        doc.add_attr("@uri", "file:///doc/" + std::to_string(n));
        doc.add_attr("@title", text);
        // 10 + n runs from 11 to 16, which keeps the day at two digits.
        doc.add_attr("@cdate", "2026-12-" + std::to_string(10 + n) + "T12:00:00Z");
        doc.add_attr("@size", std::to_string(n * 1000));
        doc.add_text(text);
        doc.add_hidden_text("hidden words");
        db->put_doc(doc, 0);
    }
    db->flush(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    static constexpr int kSyntaxes[] = {0, est::Condition::SIMPLE, est::Condition::ROUGH,
                                        est::Condition::UNION, est::Condition::ISECT};
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    est::Condition cond;
    cond.set_options(kSyntaxes[data[0] % std::size(kSyntaxes)]);
    cond.set_phrase(next_line(rest));
    std::string_view attr = next_line(rest);
    if (!attr.empty())
        cond.add_attr(attr);
    cond.set_order(next_line(rest));
    // One byte picks both syntax and limit: 0x37 is 55, so 55 % 5 = 0 selects no syntax flag and
    // 55 >> 4 = 3 is the maximum. When the top four bits are zero, -1 is passed instead.
    int max = data[0] >> 4;
    cond.set_max(max == 0 ? -1 : max);
    db->search(cond);
    return 0;
}
