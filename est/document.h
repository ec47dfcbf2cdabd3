// A search document: attributes (name to UTF-8 value), texts and hidden texts.
#ifndef EST_DOCUMENT_H
#define EST_DOCUMENT_H

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace est {

class Document {
  public:
    Document() = default;

    // -1 until the document has been stored in a database.
    int id() const { return id_; }
    void set_id(int id) { id_ = id; }

    // Sets an attribute; an absent value (std::nullopt) removes it. Values are
    // kept byte for byte.
    void add_attr(std::string_view name, std::optional<std::string_view> value);
    // Null when the attribute is not set.
    const std::string *attr(std::string_view name) const;
    // Names in byte order.
    std::vector<std::string> attr_names() const;
    const std::map<std::string, std::string, std::less<>> &attrs() const { return attrs_; }

    // Runs of ASCII white space and C0 control characters become one blank,
    // both ends are trimmed, and a text that is then empty is ignored.
    void add_text(std::string_view text);
    void add_hidden_text(std::string_view text);
    const std::vector<std::string> &texts() const { return texts_; }
    const std::vector<std::string> &hidden_texts() const { return hidden_texts_; }
    // The texts joined by single blanks.
    std::string cat_texts() const;

    // Keeps the texts, in order, while their total length stays within size
    // bytes; the text crossing the limit is cut at a UTF-8 character boundary
    // and the rest dropped. Attributes and hidden texts are kept.
    void slim(std::size_t size);

    // The draft format: "name=value" lines in name order (line breaks in a
    // value written as blanks), one empty line, then one text per line and
    // each hidden text behind a tab.
    std::string dump_draft() const;
    // Reads the draft format (LF or CRLF; attribute lines starting with "%"
    // are control lines and ignored). Never fails: lines without "=" in the
    // attribute section are skipped.
    static std::unique_ptr<Document> from_draft(std::string_view draft);

  private:
    int id_ = -1;
    std::map<std::string, std::string, std::less<>> attrs_;
    std::vector<std::string> texts_;
    std::vector<std::string> hidden_texts_;
};

// Normalises a text as add_text does; empty when nothing is left.
std::string squeeze_text(std::string_view text);

} // namespace est

#endif
