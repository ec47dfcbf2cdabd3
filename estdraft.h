// Document conversion: MIME messages, HTML and text bodies to search
// documents (attributes, texts of UTF-8 paragraphs, hidden texts).
//
// Every operation takes the bytes as a pointer and an int size: buf must not
// be null and size must not be negative (a violated precondition stops the
// process). `encoding`, when not null, is tried first for every text body;
// `language` is the hint for est::enc_name (est::LANGEN, ...); a true
// `check_binary` makes every body that est_check_binary finds binary
// contribute no text. Every attribute and text of a document is valid
// UTF-8: bytes that no encoding reads keep everything but their invalid
// sequences, each of which becomes U+FFFD. Nothing keeps state between calls.
#ifndef ESTDRAFT_H
#define ESTDRAFT_H

#include <memory>
#include <string>

#include "est/document.h"

// One raw message (header and body) to a document: header fields become
// attributes ("@title", "@author", "@cdate", "@mdate", "@type", "@size" and
// every field under its lower-case name; of Message-ID, In-Reply-To,
// Subject, From and Date the first occurrence), bodies become paragraphs.
// Always returns a document.
std::unique_ptr<est::Document> est_doc_new_from_mime(const char *buf, int size,
                                                     const char *encoding, int language,
                                                     bool check_binary);

// Decodes one header value (encoded words, character sets) and sets it as
// attribute `name`; sets nothing when the value cannot be read as text.
void est_doc_add_attr_mime(est::Document &doc, const char *name, const char *value);

// An HTML or XHTML body to a document of paragraphs with "@title",
// "@author", "@lang" and meta attributes; null when check_binary is set and
// the body is binary.
std::unique_ptr<est::Document> est_doc_new_from_html(const char *buf, int size,
                                                     const char *encoding, int language,
                                                     bool check_binary);

// A text body of any encoding to a document of paragraphs; null when
// check_binary is set and the body is binary.
std::unique_ptr<est::Document> est_doc_new_from_text(const char *buf, int size,
                                                     const char *encoding, int language,
                                                     bool check_binary);

// Text taken from markup (NUL-terminated) with its character references
// decoded to UTF-8.
std::string est_html_raw_text(const char *html);

// True when the bytes look like binary content rather than text.
bool est_check_binary(const char *buf, int size);

#endif
