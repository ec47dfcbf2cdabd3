// The answer of "skerryctl search": the hits as the daemon sends them, and
// as the tool prints them (summary lines, paths or JSON lines) or lays them
// out as a result folder of links.
#ifndef SKERRYD_SEARCH_OUTPUT_H
#define SKERRYD_SEARCH_OUTPUT_H

#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


// Marks a directory as a result folder: the daemon never indexes one, and
// the tool replaces only the links of a directory that holds it.
inline constexpr char SEARCH_RESULTS_MARKER[] = ".skerry-results";

// Its texts are views into the answer it was read from.
struct search_hit {
    std::string_view path; // relative to the mail directory
    std::string_view file; // absolute: what a link points to
    std::string_view message_id;
    std::string_view date; // the Date field as written
    long long time = -1; // seconds since the epoch, -1 when the Date cannot be read
    std::string_view from, to, cc, subject;
    // From holds the sender's name, and it and Subject are on one line: the
    // daemon made them so for a summary.
    bool summary_ready = false;
};

// The daemon's answer is one line per hit, its fields separated by tabs
// (a tab, a newline or a backslash in a value written as \t, \n and \\):
// the path and the file; for a summary then the time of the Date field,
// the sender's name and Subject, both on one line; with headers instead
// the message-id, the Date field, its time, From, To, Cc and Subject. Plain fields are quick to write and
// read, and an answer may have a hundred thousand lines.
enum class search_fields { PLACE, SUMMARY, HEADERS };

// The attributes a line is made of, in the order search_hit_write takes
// their values.
std::span<const std::string> search_hit_attrs(search_fields fields);
// Appends the line of a hit at path (relative) and file (absolute); values
// as search_hit_attrs names them, nullopt for those the document lacks.
void search_hit_write(std::span<const std::optional<std::string_view>> values, std::string_view path,
                      std::string_view file, search_fields fields, std::string *out);
// The hits of a whole answer, read in place: the escapes are undone where
// they lie, and the hits' texts point into answer. nullopt when a line is
// not one.
std::optional<std::vector<search_hit>> search_hits_read(std::string &answer);

enum class search_form { SUMMARY, FILES, JSON };

// width: the columns a summary line may take, 0 for whole lines.
void search_print(const std::vector<search_hit> &hits, search_form form, int width, FILE *out);
// Prints an answer as its records come, each line once it is whole, in
// large blocks: a large answer costs no list of its hits.
class search_answer_printer {
  public:
    search_answer_printer(search_form form, int width, FILE *out);
    ~search_answer_printer();
    // false at the first line that is not one.
    bool feed(std::string_view record);
    // Writes what is left; false when the answer ended inside a line.
    bool finish();

  private:
    struct state;
    std::unique_ptr<state> state_;
};

// "Alice Example" of "Alice Example <alice@example.org>", the address when
// there is no name.
std::string_view search_sender_name(std::string_view from);
// The Date field as ISO 8601 with its own offset; empty when unreadable.
std::string search_iso_date(std::string_view date);
// The folder of a path relative to the mail directory ("" for its top).
std::string search_folder_of(std::string_view path);

struct search_links {
    std::string dir;       // as given: a path, or "+name" in the mail directory
    bool maildir = false;  // Maildir (links in cur/) rather than MH
};

// Makes the result folder: the links of the previous search there go, then
// one link per hit, numbered from 1 in order. A directory that holds
// anything else is refused and left as it was. The reason on failure.
std::optional<std::string> search_make_links(const search_links &links, const std::string &mail_root,
                                             const std::vector<search_hit> &hits);

#endif
