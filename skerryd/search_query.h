// The query language of "skerryctl search": words, phrases and field terms
// joined by blanks (all must match), OR, NOT or "-", and parentheses. The
// tool parses a query into its wire form, a JSON tree with every date
// already turned into seconds, so that the daemon need not share the tool's
// clock or time zone; the daemon turns the tree into the index layer's query.
#ifndef SKERRYD_SEARCH_QUERY_H
#define SKERRYD_SEARCH_QUERY_H

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "est/fields.h"

// The field names a query knows, in the order its messages list them.
inline constexpr const char *SEARCH_FIELD_NAMES[] = {"from", "to", "subject", "id", "folder", "date"};

struct search_query_result {
    std::optional<nlohmann::json> tree; // null: the query does not parse
    std::string error;                  // why not, one line
};

// Parses the query; dates are read in the local time zone, and "30d" and
// the like count back from now.
search_query_result search_query_parse(std::string_view query, std::time_t now);

// The index layer's query for a tree in the wire form; folders are matched
// below maildir. Null when the tree is not one the tool writes.
std::optional<est::FieldQuery> search_query_fields(const nlohmann::json &tree, const std::string &maildir);

#endif
