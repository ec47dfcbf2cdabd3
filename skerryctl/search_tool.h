// "skerryctl search": its options, its request and what it does with the
// answer.
#ifndef SKERRYCTL_SEARCH_TOOL_H
#define SKERRYCTL_SEARCH_TOOL_H

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skerryd/protocol.h"
#include "skerryd/search_output.h"

enum class search_sort { NEWEST, OLDEST, RELEVANCE };

struct search_options {
    search_form form = search_form::SUMMARY;
    bool threads = false;
    search_sort sort = search_sort::NEWEST;
    int limit = -1; // -1: every hit
    std::optional<search_links> links;
    std::string query; // the wire form
};

// The options and the query of the command's words; nullopt with *error
// set (one line) when they are not understood.
std::optional<search_options> search_options_parse(const std::vector<std::string> &words, std::time_t now,
                                                   std::string *error);

// False with *error set when the query does not fit into the request.
bool search_fill_request(const search_options &opts, ctl_search_request_ext *req, std::string *error);

// Whether the hits go out in the order and number the daemon sends, each
// line printed as it comes (search_answer_printer); else the whole answer
// goes to search_finish.
bool search_prints_as_sent(const search_options &opts);
// Says on standard error that an answer could not be read.
void search_not_understood();

// Prints the answer (and makes the result folder) as the options say;
// width is the terminal's, 0 off a terminal. The exit status of the
// command, after a "skerryctl: search: ..." line on standard error for a
// failure. The answer is read in place (see search_hits_read).
int search_finish(std::string &answer, const search_options &opts, const std::string &mail_root, int width,
                  FILE *out);

#endif
