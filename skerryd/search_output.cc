/*
 * Writes search hits as lines of tab-separated columns, reads such lines back, and shows the hits
 * as paths, JSON or summaries or lays them out as symbolic links in a directory. The writer
 * chooses the columns by the requested fields, while the reader knows the layout only by the
 * number of columns, so the two must change together. Reading undoes escapes inside the answer's
 * own buffer and the hits are views into it, so the buffer must outlive them and can be read only
 * once. The link maker inspects the whole result directory before it removes anything.
 */
#include "skerryd/search_output.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "est/attrexpr.h"

using nlohmann::json;

namespace {

// The attributes of a hit's line; the order is that of hit_attrs.
enum hit_attr : std::size_t {
    ATTR_URI, ATTR_MSGID, ATTR_DATE, ATTR_CDATE, ATTR_FROM, ATTR_AUTHOR, ATTR_TO, ATTR_CC, ATTR_SUBJECT, ATTR_TITLE,
    ATTR_COUNT,
};
// "@uri" must stay first, because a search for the place alone asks for just the first entry.
const std::string hit_attrs[] = {"@uri", "message-id", "date", "@cdate", "from",
                                 "@author", "to", "cc", "subject", "@title"};
// This catches a missing or extra name, but not two swapped ones, which would put values in the
// wrong columns.
static_assert(std::size(hit_attrs) == ATTR_COUNT);

// Those of a summary line, all kept unpacked beside the records.
enum summary_attr : std::size_t { SUMMARY_URI, SUMMARY_CDATE, SUMMARY_FROM, SUMMARY_AUTHOR, SUMMARY_SUBJECT, SUMMARY_TITLE };
// Kept in step with summary_attr by hand: search_hit_write() picks the values by those indexes.
const std::string summary_attrs[] = {"@uri", "@cdate", "from", "@author", "subject", "@title"};

// Copies the runs between special characters whole and writes each special one as a backslash and
// a letter, or as two backslashes. A value of a, tab, b becomes the four characters a\tb, so no
// raw tab or newline is left to upset the line format.
void append_field(std::string_view value, std::string *out)
{
    std::size_t plain = 0;
    for (std::size_t i = 0; i < value.size(); i++) {
        char c = value[i];
        if (c != '\t' && c != '\n' && c != '\\')
            continue;
        out->append(value.substr(plain, i - plain));
        out->push_back('\\');
        out->push_back(c == '\t' ? 't' : c == '\n' ? 'n' : '\\');
        plain = i + 1;
    }
    out->append(value.substr(plain));
}

// A field with its escapes undone where it lies: the text only gets shorter.
std::string_view unescape_in_place(char *field, std::size_t size)
{
    char *end = field + size;
    char *slash = static_cast<char *>(std::memchr(field, '\\', size));
    // Without a backslash nothing has to move, and the field is returned untouched.
    if (slash == nullptr)
        return {field, size};
    char *to = slash;
    for (char *from = slash; from < end; from++) {
        char c = *from;
        // A backslash that ends the field has nothing to escape and is kept as it is. Before an
        // unknown letter the backslash is dropped and the letter stays.
        if (c == '\\' && from + 1 < end) {
            char e = *++from;
            c = e == 't' ? '\t' : e == 'n' ? '\n' : e;
        }
        *to++ = c;
    }
    return {field, static_cast<std::size_t>(to - field)};
}

bool read_time(std::string_view field, long long *time)
{
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), *time);
    // The number must fill the whole field: "12x", an empty field and a value too large for the
    // type all fail. "-1", which the writer puts for a missing date, is read as a number.
    return !field.empty() && ec == std::errc() && end == field.data() + field.size();
}

// The hit of one line without its newline, read in place. A tab in a value
// is written escaped, so every tab of the line ends a field.
bool read_hit(char *line, std::size_t size, search_hit *hit)
{
    // Nine columns is the longest layout; a tenth makes the line invalid instead of overrunning
    // the array.
    std::string_view f[9];
    std::size_t n = 0;
    for (char *end = line + size;;) {
        char *tab = static_cast<char *>(std::memchr(line, '\t', static_cast<std::size_t>(end - line)));
        char *stop = tab != nullptr ? tab : end;
        if (n == std::size(f))
            return false;
        // The end of the field was found before its escapes are undone, so a tab that appears
        // through unescaping cannot split it. The rewriting stays within the field and leaves the
        // later ones alone.
        f[n++] = unescape_in_place(line, static_cast<std::size_t>(stop - line));
        if (tab == nullptr)
            break;
        line = tab + 1;
    }
    *hit = search_hit{};
    hit->path = f[0];
    hit->file = f[1];
    // Two columns are the place alone, five a summary and nine the full headers. Any other count
    // is not a hit.
    switch (n) {
    case 2:
        return true;
    case 5:
        hit->from = f[3];
        hit->subject = f[4];
        // The writer has already reduced these two to a sender name and a single line, so the
        // printer uses them without doing that work again.
        hit->summary_ready = true;
        return read_time(f[2], &hit->time);
    case 9:
        hit->message_id = f[2];
        hit->date = f[3];
        hit->from = f[5];
        hit->to = f[6];
        hit->cc = f[7];
        hit->subject = f[8];
        return read_time(f[4], &hit->time);
    }
    return false;
}

// Calls take(hit) for each line from at to end, which ends a line; false at
// the first that is not one.
template <class Take> bool for_each_hit(char *at, char *end, Take take)
{
    // One object serves all the lines, so take() must copy what it wants to keep. Hits before a
    // bad line have been handed over by the time false is returned.
    search_hit hit;
    while (at < end) {
        char *nl = static_cast<char *>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        if (nl == nullptr || !read_hit(at, static_cast<std::size_t>(nl - at), &hit))
            return false;
        take(hit);
        at = nl + 1;
    }
    return true;
}

// Columns a character takes on a terminal: wide East Asian forms two,
// combining marks none.
int columns_of(char32_t c)
{
    // The second range holds zero-width spaces, joiners and direction marks, which take no column
    // either.
    if ((c >= 0x300 && c <= 0x36f) || (c >= 0x200b && c <= 0x200f))
        return 0;
    if ((c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) || (c >= 0xac00 && c <= 0xd7a3) ||
        (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
        (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1faff) || (c >= 0x20000 && c <= 0x3fffd))
        return 2;
    return 1;
}

// The characters of UTF-8 text with their byte ranges; a byte that is not
// valid UTF-8 counts as one character of one column.
struct utf8_char {
    std::size_t start, size;
    int columns;
};

std::vector<utf8_char> characters(std::string_view s)
{
    std::vector<utf8_char> out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        // The high bits of the first byte give the length: 0xC3 means two bytes, 0xE2 three and
        // 0xF0 four. A continuation byte in first place gives 0 and is invalid.
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        bool valid = n != 0 && i + n <= s.size();
        // The shift leaves just the payload bits of the first byte, 0x1f for two bytes and 0x07
        // for four. For C3 A9 that is 3, and the loop makes it 3 * 64 + 0x29 = 0xE9.
        char32_t c = valid ? (n == 1 ? b : b & (0x7f >> n)) : b;
        for (std::size_t k = 1; valid && k < n; k++) {
            unsigned char cont = static_cast<unsigned char>(s[i + k]);
            valid = (cont & 0xc0) == 0x80;
            c = (c << 6) | (cont & 0x3f);
        }
        // Only one byte is skipped after a bad sequence, so a valid character right behind it is
        // still found, and the loop always moves on.
        if (!valid)
            n = 1;
        out.push_back({i, n, valid ? columns_of(c) : 1});
        i += n;
    }
    return out;
}

int width_of(std::string_view s)
{
    int w = 0;
    for (const utf8_char &c : characters(s))
        w += c.columns;
    return w;
}

// The text cut to at most width columns, an ellipsis marking the cut.
std::string fit(std::string_view s, int width)
{
    if (width_of(s) <= width)
        return std::string(s);
    if (width <= 0)
        return {};
    std::string out;
    int used = 0;
    for (const utf8_char &c : characters(s)) {
        // One column is held back for the ellipsis: "abcdefg" at width 5 becomes "abcd" and the
        // ellipsis. A wide character that would cross the limit is left out whole, so the result
        // may be a column narrower than allowed.
        if (used + c.columns > width - 1)
            break;
        out.append(s.substr(c.start, c.size));
        used += c.columns;
    }
    return out + "\u2026";
}

// Control characters (folded header lines, tabs) would break a summary
// line, and runs of blanks are squeezed; a text without either is used as
// it is.
std::string_view one_line(std::string_view s, std::string *scratch)
{
    // The first pass only checks, so that the usual text needs no copy. A blank at either end, a
    // control character or two blanks in a row sends the text to the second pass.
    bool clean = s.empty() || (s.front() != ' ' && s.back() != ' ');
    bool after_blank = false;
    for (unsigned char c : s) {
        if (c > ' ' && c != 0x7f) {
            after_blank = false;
            continue;
        }
        clean = clean && c == ' ' && !after_blank;
        after_blank = true;
    }
    if (clean)
        return s;
    scratch->clear();
    bool blank = false;
    for (char c : s) {
        bool is_blank = static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ';
        // With nothing in scratch yet, a blank would be a leading one and is dropped. A folded
        // "Re:", newline, tab, "hello" thus comes out as "Re: hello".
        if (is_blank && (blank || scratch->empty()))
            continue;
        scratch->push_back(is_blank ? ' ' : c);
        blank = is_blank;
    }
    while (!scratch->empty() && scratch->back() == ' ')
        scratch->pop_back();
    // The view points into scratch, so two texts needed at the same time must have a scratch each.
    return *scratch;
}

// The local day of a time. The hits of an answer come by date, so the day
// of the last one is kept with the times it covers.
class day_names {
  public:
    // The name is a view of a buffer that the next call may overwrite, so it has to be used before
    // then.
    std::string_view of(long long time)
    {
        // The writer gives -1 for a hit without a date; the dashes are as wide as a real day,
        // which keeps the columns aligned.
        if (time < 0)
            return "----------";
        if (time >= from_ && time < to_)
            return name_;
        std::tm tm{};
        if (!local(time, &tm) || std::strftime(name_, sizeof name_, "%Y-%m-%d", &tm) == 0) {
            // An empty range matches no time, so the dashes are not taken from the cache for a
            // later hit.
            from_ = to_ = 0;
            std::strcpy(name_, "----------");
            return name_;
        }
        // The day from its midnight to the next, unless the clocks change
        // on it: then only this time.
        const long long midnight = time - (tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec);
        std::tm first{}, last{};
        // Equal UTC offsets at the first and last second show a day of exactly 86400 seconds. On a
        // day when the clocks change, the computed midnight or the next one could be off by an
        // hour, and hits near it would get the wrong day.
        const bool even = local(midnight, &first) && local(midnight + 86399, &last) &&
                          first.tm_gmtoff == tm.tm_gmtoff && last.tm_gmtoff == tm.tm_gmtoff;
        from_ = even ? midnight : time;
        to_ = even ? midnight + 86400 : time + 1;
        return name_;
    }

  private:
    static bool local(long long time, std::tm *tm)
    {
        std::time_t t = static_cast<std::time_t>(time);
        return localtime_r(&t, tm) != nullptr;
    }

    long long from_ = 0, to_ = 0; // the times name_ is the day of
    char name_[16] = {};
};

// In the order a reader of the line expects, not in name order.
nlohmann::ordered_json user_json(const search_hit &hit)
{
    // Both recipient headers go into one "to" value, joined by a comma only when neither is empty.
    std::string to(hit.to);
    if (!hit.cc.empty())
        to += to.empty() ? std::string(hit.cc) : ", " + std::string(hit.cc);
    std::string iso = search_iso_date(hit.date);
    return {{"path", std::string(hit.path)},
            {"message_id", std::string(hit.message_id)},
            {"date", iso.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(iso)},
            {"from", std::string(hit.from)},
            {"to", to},
            {"subject", std::string(hit.subject)},
            {"folder", search_folder_of(hit.path)}};
}

// Lines are written in blocks of about this many bytes.
constexpr std::size_t kPrintBlock = 65536;

// Gathers the lines of hits and writes them in blocks: an answer may have a
// hundred thousand of them.
class hit_printer {
  public:
    hit_printer(search_form form, int width, FILE *out) : form_(form), width_(width), out_(out) {}

    void print(const search_hit &hit)
    {
        switch (form_) {
        case search_form::FILES:
            line_.append(hit.path);
            line_.push_back('\n');
            break;
        case search_form::JSON:
            // Headers may hold bytes that are not valid UTF-8, on which dump() would throw by
            // default; here they are replaced. The indent of -1 keeps each object on one line.
            line_.append(user_json(hit).dump(-1, ' ', false, json::error_handler_t::replace));
            line_.push_back('\n');
            break;
        case search_form::SUMMARY:
            summary(hit);
            break;
        }
    }

    std::size_t pending_bytes() const { return line_.size(); }

    void flush()
    {
        if (!line_.empty())
            std::fwrite(line_.data(), 1, line_.size(), out_);
        line_.clear();
    }

  private:
    void summary(const search_hit &hit)
    {
        std::string_view date = days_.of(hit.time);
        std::string_view name = hit.summary_ready ? hit.from : one_line(search_sender_name(hit.from), &name_scratch_);
        std::string_view subject = hit.summary_ready ? hit.subject : one_line(hit.subject, &subject_scratch_);
        // A dash holds the place of an empty column, so the line keeps its four parts.
        if (name.empty())
            name = "-";
        if (subject.empty())
            subject = "-";
        std::string fitted_name, fitted_subject;
        // A width of zero or less means no limit, and the texts are written uncut.
        if (width_ > 0) {
            // The date and the path are what a reader needs whole. The
            // subject gives way first, down to a few words' worth, then the
            // name, down to a few letters, then the subject again.
            int fixed = width_of(date) + width_of(hit.path) + 6;
            // The 6 in fixed is the three double spaces between the parts. At width 80 with a
            // 10-column date and a 24-column path, fixed is 40 and 40 columns remain for name and
            // subject.
            int room = std::max(width_ - fixed, 0);
            // The name may take what is left after up to 10 columns of subject, but at least 6 if
            // there are that many. With room 40, a name of 35 and a subject of 50 get 30 and 10;
            // with room 12 they get 6 each.
            int name_room = std::min(width_of(name),
                                     std::max(room - std::min(width_of(subject), 10), std::min(room, 6)));
            fitted_name = fit(name, name_room);
            // The width the name really took is subtracted, so a column lost to a wide character
            // at its cut goes to the subject.
            fitted_subject = fit(subject, std::max(room - width_of(fitted_name), 0));
            name = fitted_name;
            subject = fitted_subject;
        }
        for (std::string_view part : {date, std::string_view("  "), name, std::string_view("  "), subject,
                                      std::string_view("  "), hit.path, std::string_view("\n")})
            line_.append(part);
    }

    search_form form_;
    int width_;
    FILE *out_;
    std::string line_;
    day_names days_;
    std::string name_scratch_, subject_scratch_;
};

// The offset of a Date field in minutes east of UTC: the last numeric zone
// ("+0100", "+01:00") or a zone name of RFC 5322.
int zone_minutes(std::string_view date)
{
    // Scanning from the end finds the zone before any hyphens within the date. A sign without four
    // digits behind it is passed over, so "2024-01-02" yields no numeric zone.
    for (std::size_t i = date.size(); i-- > 0;) {
        char c = date[i];
        if (c != '+' && c != '-')
            continue;
        std::string_view rest = date.substr(i + 1);
        int digits[4], n = 0;
        for (char d : rest) {
            if (d == ':' && n == 2)
                continue;
            if (d < '0' || d > '9' || n == 4)
                break;
            digits[n++] = d - '0';
        }
        if (n != 4)
            continue;
        // "+0530" gives (0 * 10 + 5) * 60 + 30 = 330 minutes and "-0800" gives -480.
        int minutes = (digits[0] * 10 + digits[1]) * 60 + digits[2] * 10 + digits[3];
        return c == '-' ? -minutes : minutes;
    }
    static const struct {
        const char *name;
        int hours;
    } zones[] = {{"EDT", -4}, {"EST", -5}, {"CDT", -5}, {"CST", -6}, {"MDT", -6}, {"MST", -7}, {"PDT", -7}, {"PST", -8}};
    // The names are looked for anywhere in the text, and only when no numeric zone was found. Any
    // other name, "GMT" included, ends in the offset 0 below.
    for (const auto &z : zones)
        if (date.find(z.name) != std::string_view::npos)
            return z.hours * 60;
    return 0;
}

bool digits_only(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// A link of an earlier search: a symbolic link to an absolute path, named by
// its number (in a Maildir, the number and any flags a reader added).
bool our_link(int dir_fd, const char *name, bool maildir_form)
{
    // In a Maildir "12" and "12:2,S" both pass with the number 12, since a mail reader renames a
    // file to add flags. In the plain form the whole name must be digits.
    std::string_view n(name);
    std::string_view number = maildir_form ? n.substr(0, n.find(':')) : n;
    if (!digits_only(number) || (maildir_form && number.size() != n.size() && !n.substr(number.size()).starts_with(":2,")))
        return false;
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return false;
    // Only the first character matters, so a target cut short by the small buffer is enough to see
    // whether the path is absolute.
    char target[2];
    return readlinkat(dir_fd, name, target, sizeof target) > 0 && target[0] == '/';
}

// The descriptor is kept in a heap int so that a null pointer can stand for "not open"; both are
// released together.
struct fd_closer {
    void operator()(int *fd) const
    {
        close(*fd);
        delete fd;
    }
};
using unique_fd = std::unique_ptr<int, fd_closer>;

unique_fd open_dir_at(int at, const char *name)
{
    // A symbolic link in the last place of the path is refused rather than followed. On failure
    // errno is left for the caller's message.
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd == -1 ? nullptr : unique_fd(new int(fd));
}

// The names in a directory other than "." and "..".
std::optional<std::vector<std::string>> names_in(int dir_fd)
{
    // closedir() closes the descriptor it works on, so the caller's own is spared by a duplicate.
    // The two share a read position, so a second listing of the same descriptor would start where
    // this one stopped.
    int fd = dup(dir_fd);
    if (fd == -1)
        return std::nullopt;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (struct dirent *de = readdir(d))
        if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
            names.emplace_back(de->d_name);
    closedir(d);
    return names;
}

constexpr const char *MAILDIR_SUBDIRS[] = {"cur", "new", "tmp"};
// Files that a mail reader keeps in a folder. They do not stop a new search from reusing it, and
// they are left in place.
constexpr const char *READER_FILES[] = {".mh_sequences"};

bool is_one_of(const std::string &name, const auto &list)
{
    for (const char *n : list)
        if (name == n)
            return true;
    return false;
}

// A link to remove, by its directory (the result folder or one of its
// Maildir directories) and name.
struct old_link {
    // Borrowed from result_folder, whose dir_ and sub_dirs_ must keep it open until the link is
    // removed.
    int dir_fd;
    std::string name;
};

// Serves a single make(), since each step leaves state for the next: the checks set exists_ and
// in_mail_, and collecting fills dir_, sub_dirs_ and old_. A step returns nothing when it succeeds
// and otherwise the message for the user, which ends the work.
class result_folder {
  public:
    result_folder(std::string path, std::string mail_root) : path_(std::move(path)), mail_root_(std::move(mail_root)) {}

    std::optional<std::string> make(bool maildir_form, const std::vector<search_hit> &hits)
    {
        if (auto why = check_place())
            return why;
        if (exists_) {
            // All entries are examined before the first is removed, so a folder with one foreign
            // file in it is refused with every link still there.
            if (auto why = collect_old_links())
                return why;
            // A link that somebody else removed in the meantime is no failure.
            for (const old_link &l : old_)
                if (unlinkat(l.dir_fd, l.name.c_str(), 0) != 0 && errno != ENOENT)
                    return failed("cannot remove " + l.name);
        } else if (mkdir(path_.c_str(), 0700) != 0) {
            return failed("cannot create it");
        }
        // For a folder that was there before, collect_old_links() has opened it already.
        if (!dir_)
            dir_ = open_dir_at(AT_FDCWD, path_.c_str());
        if (!dir_)
            return failed("cannot open it");
        // The marker is written before the links, so a run that stops halfway leaves a folder that
        // the next search accepts as its own.
        if (auto why = write_marker())
            return why;
        int links_fd = *dir_;
        unique_fd cur;
        if (maildir_form) {
            // The three directories stay behind from an earlier search, so finding them there is
            // fine. New links go into cur only.
            for (const char *sub : MAILDIR_SUBDIRS)
                if (mkdirat(*dir_, sub, 0700) != 0 && errno != EEXIST)
                    return failed(std::string("cannot create ") + sub);
            cur = open_dir_at(*dir_, "cur");
            if (!cur)
                return failed("cannot open cur");
            links_fd = *cur;
        }
        for (std::size_t i = 0; i < hits.size(); i++) {
            // Names count from 1, so the third hit is "3", or "3:2," with an empty flag list in a
            // Maildir. Two hits with the same file still get a link each.
            std::string name = std::to_string(i + 1) + (maildir_form ? ":2," : "");
            if (symlinkat(std::string(hits[i].file).c_str(), links_fd, name.c_str()) != 0)
                return failed("cannot make link " + name);
        }
        return std::nullopt;
    }

  private:
    // Reads errno, so it has to be called before anything else can change it.
    std::string failed(const std::string &what) const { return path_ + ": " + what + ": " + std::strerror(errno); }
    std::string refused(const std::string &what) const { return path_ + ": " + what + "; left as it was"; }

    std::optional<std::string> check_place()
    {
        struct stat st;
        // lstat() looks at the last component itself, so a link to a directory is seen as a link
        // and refused. A path that does not exist passes with exists_ still false.
        if (lstat(path_.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode))
                return refused("is a symbolic link");
            if (!S_ISDIR(st.st_mode))
                return refused("is not a directory");
            exists_ = true;
        } else if (errno != ENOENT) {
            return failed("cannot look at it");
        }
        // Both paths are compared in resolved form, so "..", or a link higher up, cannot hide that
        // they are the same place.
        std::string real = real_path(path_);
        if (real.empty())
            return failed("cannot resolve it");
        std::string root = real_path(mail_root_);
        if (root.empty())
            root = mail_root_;
        // The added slash keeps whole names apart: with the root /m/mail, /m is refused as its
        // parent, while /m/mail2 is a different folder. "/" needs its own test because adding a
        // slash to it gives "//", which matches nothing.
        if (real == root || root.starts_with(real + "/") || real == "/")
            return refused("is the mail directory or holds it");
        in_mail_ = real.starts_with(root + "/");
        return std::nullopt;
    }

    // The path resolved, for a path not there yet its parent's.
    static std::string real_path(const std::string &path)
    {
        if (char *r = realpath(path.c_str(), nullptr)) {
            std::string out(r);
            std::free(r);
            return out;
        }
        // Only a missing path is retried through its parent; other errors give an empty result,
        // which the caller reports.
        if (errno != ENOENT)
            return {};
        std::size_t slash = path.find_last_of('/');
        // "out/hits" splits into "out" and "hits", "hits" alone lies in ".", and "/hits" lies in
        // "/". The parent must exist, as only the last component may be missing.
        std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        char *r = realpath(parent.c_str(), nullptr);
        if (r == nullptr)
            return {};
        std::string out(r);
        std::free(r);
        return (out == "/" ? out : out + "/") + name;
    }

    std::optional<std::string> collect_old_links()
    {
        // From here on entries are reached through this descriptor, so they stay those of one
        // directory even if the path is renamed meanwhile.
        dir_ = open_dir_at(AT_FDCWD, path_.c_str());
        if (!dir_)
            return failed("cannot open it");
        std::optional<std::vector<std::string>> names = names_in(*dir_);
        if (!names)
            return failed("cannot read it");
        // readdir() gives names in no fixed order, so the marker is looked for in a pass of its
        // own before any entry is judged by it.
        bool marked = false;
        for (const std::string &n : *names)
            marked = marked || n == SEARCH_RESULTS_MARKER;
        // Even empty, a folder of the mail directory is the user's.
        if (!marked && in_mail_)
            return refused("is a folder of the mail directory");
        for (const std::string &n : *names) {
            if (n == SEARCH_RESULTS_MARKER || is_one_of(n, READER_FILES))
                continue;
            // Without the marker, a folder of links is somebody else's.
            if (marked && our_link(*dir_, n.c_str(), false)) {
                old_.push_back({*dir_, n});
                continue;
            }
            if (marked && is_one_of(n, MAILDIR_SUBDIRS)) {
                if (auto why = collect_maildir_links(n))
                    return why;
                continue;
            }
            // Without the marker any entry but a reader's file ends here, so an unmarked folder
            // outside the mail directory is accepted only if it holds nothing else.
            return refused("holds " + n + ", which is not a link of an earlier search");
        }
        return std::nullopt;
    }

    std::optional<std::string> collect_maildir_links(const std::string &sub)
    {
        unique_fd fd = open_dir_at(*dir_, sub.c_str());
        if (!fd)
            return refused("holds " + sub + ", which is not a directory of an earlier search");
        std::optional<std::vector<std::string>> names = names_in(*fd);
        if (!names)
            return failed("cannot read " + sub);
        // One foreign entry refuses the whole folder, as in the directory above.
        for (const std::string &n : *names) {
            if (!our_link(*fd, n.c_str(), true))
                return refused("holds " + sub + "/" + n + ", which is not a link of an earlier search");
            old_.push_back({*fd, n});
        }
        // Moving the pointer does not change the descriptor number that old_ has noted. On the
        // early returns above it is closed, but then make() stops before using old_.
        sub_dirs_.push_back(std::move(fd));
        return std::nullopt;
    }

    std::optional<std::string> write_marker()
    {
        // The file is not truncated, so an existing marker keeps its text, and one that is a
        // symbolic link is not written through.
        int fd = openat(*dir_, SEARCH_RESULTS_MARKER, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd == -1)
            return failed(std::string("cannot write ") + SEARCH_RESULTS_MARKER);
        static const char text[] = "The links here are the hits of a search by skerryctl; it replaces them.\n";
        struct stat st;
        bool fresh = fstat(fd, &st) == 0 && st.st_size == 0;
        // Only an empty file gets the text, without its terminating zero; a short write counts as
        // a failure.
        bool ok = !fresh || write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
        close(fd);
        return ok ? std::nullopt : std::optional<std::string>(failed(std::string("cannot write ") + SEARCH_RESULTS_MARKER));
    }

    std::string path_;
    std::string mail_root_;
    bool exists_ = false;
    bool in_mail_ = false; // below the mail directory
    unique_fd dir_;
    std::vector<unique_fd> sub_dirs_;
    std::vector<old_link> old_;
};

} // namespace

// The views are of static arrays and stay valid. Values fetched for them must reach
// search_hit_write() in this order and with the same fields.
std::span<const std::string> search_hit_attrs(search_fields fields)
{
    switch (fields) {
    case search_fields::PLACE:
        return std::span<const std::string>(hit_attrs, 1);
    case search_fields::SUMMARY:
        return summary_attrs;
    case search_fields::HEADERS:
        break;
    }
    return hit_attrs;
}

void search_hit_write(std::span<const std::optional<std::string_view>> values, std::string_view path,
                      std::string_view file, search_fields fields, std::string *out)
{
    append_field(path, out);
    out->push_back('\t');
    append_field(file, out);
    // The fallback steps in only when the attribute is absent; one that is present but empty stays
    // empty. Passing the same index twice means there is no fallback.
    auto value = [&](std::size_t a, std::size_t fallback) -> std::string_view {
        const std::optional<std::string_view> &v = values[a];
        return v ? *v : values[fallback] ? *values[fallback] : std::string_view();
    };
    auto time_of = [&](std::size_t cdate) {
        // A hit without the attribute gets -1, which the summary shows as dashes.
        return std::to_string(values[cdate] ? est::read_number(*values[cdate]) : -1);
    };
    auto append_all = [&](std::initializer_list<std::string_view> list) {
        for (std::string_view field : list) {
            out->push_back('\t');
            append_field(field, out);
        }
    };
    // For the place alone neither branch runs, and the line ends after its two columns.
    if (fields == search_fields::SUMMARY) {
        const std::string time = time_of(SUMMARY_CDATE);
        std::string name_scratch, subject_scratch;
        // This order is the one read_hit() assigns by position. The views point into time and the
        // scratch strings, which therefore have to live until the fields are appended.
        append_all({time, one_line(search_sender_name(value(SUMMARY_FROM, SUMMARY_AUTHOR)), &name_scratch),
                    one_line(value(SUMMARY_SUBJECT, SUMMARY_TITLE), &subject_scratch)});
    } else if (fields == search_fields::HEADERS) {
        const std::string time = time_of(ATTR_CDATE);
        append_all({value(ATTR_MSGID, ATTR_MSGID), value(ATTR_DATE, ATTR_CDATE), time, value(ATTR_FROM, ATTR_AUTHOR),
                    value(ATTR_TO, ATTR_TO), value(ATTR_CC, ATTR_CC), value(ATTR_SUBJECT, ATTR_TITLE)});
    }
    out->push_back('\n');
}

// Takes the answer by reference because it is rewritten in place, and the hits point into it, so
// it must not be changed or destroyed while they are used. An empty answer gives no hits, while a
// bad line or text after the last newline gives no result at all.
std::optional<std::vector<search_hit>> search_hits_read(std::string &answer)
{
    std::vector<search_hit> hits;
    // Newlines inside values are escaped, so their count is the number of lines and the vector
    // does not have to grow.
    hits.reserve(static_cast<std::size_t>(std::count(answer.begin(), answer.end(), '\n')));
    if (!for_each_hit(answer.data(), answer.data() + answer.size(), [&](const search_hit &hit) { hits.push_back(hit); }))
        return std::nullopt;
    return hits;
}

void search_print(const std::vector<search_hit> &hits, search_form form, int width, FILE *out)
{
    hit_printer printer(form, width, out);
    for (const search_hit &hit : hits) {
        printer.print(hit);
        // Checked after each hit, so the buffer passes the block size by at most the one line that
        // filled it.
        if (printer.pending_bytes() >= kPrintBlock)
            printer.flush();
    }
    printer.flush();
}

struct search_answer_printer::state {
    hit_printer printer;
    std::string pending; // the lines not printed yet, the last one cut
};

search_answer_printer::search_answer_printer(search_form form, int width, FILE *out)
    : state_(std::make_unique<state>(state{hit_printer(form, width, out), {}}))
{
}

search_answer_printer::~search_answer_printer() = default;

// Takes the answer in pieces that may be cut anywhere, even within a line. It holds back the text
// after the last newline: a piece with one line and the start of a second prints the first and
// keeps the rest for the next call.
bool search_answer_printer::feed(std::string_view record)
{
    std::string &pending = state_->pending;
    pending.append(record);
    std::size_t whole = pending.rfind('\n');
    if (whole == std::string::npos)
        return true;
    // Only whole lines are handed over, since their escapes are undone in the buffer; the cut line
    // stays raw until its end arrives.
    bool read = for_each_hit(pending.data(), pending.data() + whole + 1,
                             [&](const search_hit &hit) { state_->printer.print(hit); });
    // The printer has copied what it needs by now, so the lines can go, even when one of them was
    // bad.
    pending.erase(0, whole + 1);
    if (!read)
        return false;
    if (state_->printer.pending_bytes() >= kPrintBlock)
        state_->printer.flush();
    return true;
}

// Text still pending means that the answer broke off within a line. The hits before it are written
// all the same.
bool search_answer_printer::finish()
{
    state_->printer.flush();
    return state_->pending.empty();
}

std::string_view search_sender_name(std::string_view from)
{
    std::string_view s = from;
    // The last "<" begins the address, so one inside a quoted name remains part of the name.
    std::size_t lt = s.rfind('<');
    std::string_view name = lt != std::string_view::npos ? s.substr(0, lt) : std::string_view();
    // Without a closing ">" the count becomes huge and substr() takes everything to the end of the
    // text.
    std::string_view address = lt != std::string_view::npos ? s.substr(lt + 1, s.find('>', lt) - lt - 1) : s;
    // "alice@example.org (Alice Example)": the comment is the name.
    if (lt == std::string_view::npos) {
        std::size_t open = s.find('('), close = s.rfind(')');
        if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
            name = s.substr(open + 1, close - open - 1);
            address = s.substr(0, open);
        }
    }
    auto trim = [](std::string_view v) {
        std::size_t b = v.find_first_not_of(" \t\r\n");
        if (b == std::string_view::npos)
            return std::string_view();
        return v.substr(b, v.find_last_not_of(" \t\r\n") - b + 1);
    };
    name = trim(name);
    // The quotes are stripped after trimming, since a space usually stands between the closing
    // quote and the address.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = trim(name.substr(1, name.size() - 2));
    // The result is a view into the argument. Without a name the address stands in for it, so
    // "<x>" gives x.
    return name.empty() ? trim(address) : name;
}

std::string search_iso_date(std::string_view date)
{
    long long t = est::read_number(date);
    // An empty result marks a date that is missing or cannot be read; the JSON form turns it into
    // null.
    if (t < 0 || date.empty())
        return {};
    int offset = zone_minutes(date);
    // Adding the offset and then formatting as UTC gives the clock time at the sender: time 0 with
    // "+0100" becomes 3600 and prints as 1970-01-01T01:00:00+01:00.
    std::time_t shifted = static_cast<std::time_t>(t + offset * 60LL);
    std::tm tm{};
    if (gmtime_r(&shifted, &tm) == nullptr)
        return {};
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    int a = offset < 0 ? -offset : offset;
    char zone[8];
    // An offset of 330 prints as +05:30. The remainder by 100 holds the hours to two digits, so
    // the text fits its buffer.
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 60 % 100, a % 60);
    return std::string(buf) + zone;
}

// Cuts the last component: "lists/dev/12" gives "lists/dev", and a path without a slash gives an
// empty folder.
std::string search_folder_of(std::string_view path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::optional<std::string> search_make_links(const search_links &links, const std::string &mail_root,
                                             const std::vector<search_hit> &hits)
{
    std::string path = links.dir;
    // A leading plus places the folder below the mail directory: "+hits" with the root /m means
    // /m/hits.
    if (path.starts_with('+')) {
        if (path.size() == 1)
            return "\"+\" needs a folder name";
        path = mail_root + "/" + path.substr(1);
    }
    // With a trailing slash lstat() would follow a link instead of seeing it, and splitting off
    // the last name would yield an empty one. A lone "/" is kept and refused later.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return result_folder(path, mail_root).make(links.maildir, hits);
}
