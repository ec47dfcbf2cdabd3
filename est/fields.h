// Searches by field: the words of the sender, the recipients and the subject,
// the message-id, the folder and the date of a message, as terms and slots of
// their own, so that such a search reads posting lists instead of the stored
// attributes of every document.
#ifndef EST_FIELDS_H
#define EST_FIELDS_H

#include <climits>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace est {

enum class Field { FROM, TO, SUBJECT, ID };

// A query tree. Words are found as the tokenizer splits them: several words
// of one node must stand in a row (a phrase).
struct FieldQuery {
    enum class Kind {
        WORDS,  // text: words of the texts
        FIELD,  // field, text: words of a field; for ID, the message-id itself
        FOLDER, // folder: the folders (absolute directory paths) that match
        DATE,   // since <= date < until, in seconds since the epoch
        AND,    // parts all match (an empty AND matches every document)
        OR,     // any of parts matches
        NOT,    // parts[0] does not match
    };
    Kind kind = Kind::AND;
    Field field = Field::FROM;
    std::string text;
    std::function<bool(std::string_view directory)> folder;
    long long since = LLONG_MIN;
    long long until = LLONG_MAX;
    std::vector<FieldQuery> parts;
};

} // namespace est

#endif
