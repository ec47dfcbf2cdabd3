#include "skerryctl/search_tool.h"

#include <algorithm>
#include <climits>
#include <err.h>

#include <bsd/stdlib.h>
#include <bsd/string.h>

#include "skerryd/search_query.h"

namespace {

// Options come before the query; "--" ends them, and the first word that is
// not one of them begins the query (so "-word" there excludes a word).
bool take_option(const std::vector<std::string> &words, std::size_t *i, search_options *o, std::string *error)
{
    const std::string &w = words[*i];
    auto value = [&](const char *name) -> const std::string * {
        if (*i + 1 >= words.size()) {
            *error = std::string(name) + " needs a value";
            return nullptr;
        }
        return &words[++*i];
    };
    if (w == "-files" || w == "-json") {
        search_form form = w == "-files" ? search_form::FILES : search_form::JSON;
        if (o->form != search_form::SUMMARY && o->form != form) {
            *error = "-files and -json exclude each other";
            return false;
        }
        o->form = form;
    } else if (w == "-threads") {
        o->threads = true;
    } else if (w == "-maildir") {
        if (!o->links)
            o->links.emplace();
        o->links->maildir = true;
    } else if (w == "-sort") {
        const std::string *v = value("-sort");
        if (v == nullptr)
            return false;
        if (*v == "newest")
            o->sort = search_sort::NEWEST;
        else if (*v == "oldest")
            o->sort = search_sort::OLDEST;
        else if (*v == "relevance")
            o->sort = search_sort::RELEVANCE;
        else {
            *error = "-sort " + *v + ": newest, oldest or relevance";
            return false;
        }
    } else if (w == "-limit") {
        const std::string *v = value("-limit");
        if (v == nullptr)
            return false;
        const char *errstr = nullptr;
        long long n = strtonum(v->c_str(), 1, INT_MAX, &errstr);
        if (errstr != nullptr) {
            *error = "-limit " + *v + ": " + errstr;
            return false;
        }
        o->limit = static_cast<int>(n);
    } else if (w == "-links") {
        const std::string *v = value("-links");
        if (v == nullptr)
            return false;
        if (v->empty()) {
            *error = "-links needs a folder";
            return false;
        }
        if (!o->links)
            o->links.emplace();
        o->links->dir = *v;
    }
    return true;
}

bool is_option(const std::string &w)
{
    static const char *const names[] = {"-files", "-json", "-threads", "-sort", "-limit", "-links", "-maildir"};
    return std::find(std::begin(names), std::end(names), w) != std::end(names);
}

// Paths alone are far less to read and send, a summary's three fields less
// than all; threads are sorted by date here.
uint32_t wanted_fields(const search_options &o)
{
    if (o.form == search_form::JSON)
        return CTL_SEARCH_HEADERS;
    if (o.form == search_form::SUMMARY || (o.threads && o.sort != search_sort::RELEVANCE))
        return CTL_SEARCH_HEADERS | CTL_SEARCH_SUMMARY;
    return 0;
}

bool newer(const search_hit &a, const search_hit &b) { return a.time > b.time; }
bool older(const search_hit &a, const search_hit &b) { return a.time < b.time; }

} // namespace

std::optional<search_options> search_options_parse(const std::vector<std::string> &words, std::time_t now,
                                                   std::string *error)
{
    search_options o;
    std::size_t i = 0;
    for (; i < words.size() && is_option(words[i]); i++)
        if (!take_option(words, &i, &o, error))
            return std::nullopt;
    if (i < words.size() && words[i] == "--")
        i++;
    if (o.links && o.links->dir.empty()) {
        *error = "-maildir needs -links";
        return std::nullopt;
    }
    std::string text;
    for (; i < words.size(); i++)
        text += (text.empty() ? "" : " ") + words[i];
    search_query_result q = search_query_parse(text, now);
    if (!q.tree) {
        *error = q.error;
        return std::nullopt;
    }
    o.query = q.tree->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return o;
}

bool search_fill_request(const search_options &opts, ctl_search_request_ext *req, std::string *error)
{
    ctl_search_request &r = req->request;
    r.code = CTL_SEARCH;
    // Threads come after the hits are known: the limit is applied to the
    // whole answer then.
    r.max = opts.threads ? 0 : opts.limit;
    const char *order = opts.sort == search_sort::NEWEST ? "@cdate NUMD"
                        : opts.sort == search_sort::OLDEST ? "@cdate NUMA"
                                                           : "";
    strlcpy(r.order, order, sizeof(r.order));
    if (strlcpy(r.phrase, opts.query.c_str(), sizeof(r.phrase)) >= sizeof(r.phrase)) {
        *error = "query too long";
        return false;
    }
    req->options = CTL_SEARCH_SAY_FAILURE | CTL_SEARCH_FIELDS | (opts.threads ? CTL_SEARCH_THREADS : 0) |
                   wanted_fields(opts);
    return true;
}

bool search_prints_as_sent(const search_options &opts)
{
    return !opts.links && !(opts.threads && (opts.sort != search_sort::RELEVANCE || opts.limit >= 0));
}

void search_not_understood()
{
    warnx("search: the answer of skerryd is not understood (is it older than this skerryctl?)");
}

int search_finish(std::string &answer, const search_options &opts, const std::string &mail_root, int width,
                  FILE *out)
{
    std::optional<std::vector<search_hit>> hits = search_hits_read(answer);
    if (!hits) {
        search_not_understood();
        return 1;
    }
    if (opts.threads && opts.sort != search_sort::RELEVANCE)
        std::stable_sort(hits->begin(), hits->end(), opts.sort == search_sort::NEWEST ? newer : older);
    if (opts.limit >= 0 && hits->size() > static_cast<std::size_t>(opts.limit))
        hits->resize(static_cast<std::size_t>(opts.limit));
    if (opts.links) {
        if (std::optional<std::string> why = search_make_links(*opts.links, mail_root, *hits)) {
            warnx("search: %s", why->c_str());
            return 1;
        }
    }
    search_print(*hits, opts.form, width, out);
    return 0;
}
