/*
 * Holds a search document in memory and converts it to and from the draft text form. Visible and
 * hidden texts both pass through squeeze_text on the way in, so a stored text is never empty and
 * holds no line break or tab. dump_draft depends on this to write one text per line and to mark
 * hidden ones with a leading tab, which from_draft uses to tell them apart.
 */
#include "est/document.h"

namespace est {

namespace {

// Takes an unsigned char because a signed one would make UTF-8 bytes from 0x80 up negative, and so
// squeezed as blanks.
bool is_squeezed(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// Length of the longest prefix of s, at most limit bytes, that does not end
// inside a UTF-8 sequence.
std::size_t utf8_cut(std::string_view s, std::size_t limit)
{
    if (limit >= s.size())
        return s.size();
    std::size_t cut = limit;
    // s[cut] is the first byte left out: while it is a continuation byte, the cut lies inside a
    // character. With "é" (C3 A9) and limit 1, s[1] is A9, so the cut moves back to 0.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
        cut--;
    return cut;
}

} // namespace

std::string squeeze_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool blank = false;
    for (char ch : text) {
        if (is_squeezed(static_cast<unsigned char>(ch))) {
            // A run is only remembered here and written before the next kept byte, so a leading or
            // trailing run leaves nothing: " a\t\nb " gives "a b".
            blank = !out.empty();
            continue;
        }
        if (blank)
            out.push_back(' ');
        blank = false;
        out.push_back(ch);
    }
    return out;
}

void Document::add_attr(std::string_view name, std::optional<std::string_view> value)
{
    if (!value) {
        auto it = attrs_.find(name);
        if (it != attrs_.end())
            attrs_.erase(it);
        return;
    }
    auto it = attrs_.find(name);
    if (it != attrs_.end())
        it->second.assign(*value);
    else
        attrs_.emplace(std::string(name), std::string(*value));
}

// The pointer refers to the stored value: setting the attribute again changes what it shows, and
// removing the attribute invalidates it.
const std::string *Document::attr(std::string_view name) const
{
    auto it = attrs_.find(name);
    return it == attrs_.end() ? nullptr : &it->second;
}

std::vector<std::string> Document::attr_names() const
{
    std::vector<std::string> names;
    names.reserve(attrs_.size());
    for (const auto &[name, value] : attrs_)
        names.push_back(name);
    return names;
}

void Document::add_text(std::string_view text)
{
    std::string t = squeeze_text(text);
    if (!t.empty())
        texts_.push_back(std::move(t));
}

void Document::add_hidden_text(std::string_view text)
{
    std::string t = squeeze_text(text);
    if (!t.empty())
        hidden_texts_.push_back(std::move(t));
}

std::string Document::cat_texts() const
{
    std::string out;
    for (const auto &t : texts_) {
        if (!out.empty())
            out.push_back(' ');
        out += t;
    }
    return out;
}

void Document::slim(std::size_t size)
{
    std::size_t total = 0;
    for (std::size_t i = 0; i < texts_.size(); i++) {
        std::string &t = texts_[i];
        if (total + t.size() <= size) {
            total += t.size();
            continue;
        }
        // total never exceeds size, so the subtraction cannot wrap. With texts of 4 and 5 ASCII
        // bytes and size 6, the second is cut to 2. The blanks cat_texts adds are not counted.
        t.resize(utf8_cut(t, size - total));
        // A text cut to nothing is dropped too, which keeps stored texts non-empty.
        texts_.resize(t.empty() ? i : i + 1);
        return;
    }
}

std::string Document::dump_draft() const
{
    std::string out;
    for (const auto &[name, value] : attrs_) {
        out += name;
        out.push_back('=');
        // One attribute per line: a line break inside a value (the stored
        // "@mdate" ends with one) is written as a blank.
        for (char ch : value)
            out.push_back(ch == '\n' || ch == '\r' ? ' ' : ch);
        out.push_back('\n');
    }
    out.push_back('\n');
    for (const auto &t : texts_) {
        out += t;
        out.push_back('\n');
    }
    for (const auto &t : hidden_texts_) {
        out.push_back('\t');
        out += t;
        out.push_back('\n');
    }
    return out;
}

std::unique_ptr<Document> Document::from_draft(std::string_view draft)
{
    auto doc = std::make_unique<Document>();
    bool in_attrs = true;
    while (!draft.empty()) {
        std::size_t nl = draft.find('\n');
        std::string_view line = draft.substr(0, nl);
        draft = nl == std::string_view::npos ? std::string_view() : draft.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (in_attrs) {
            if (line.empty()) {
                // Only the first empty line separates; later ones reach add_text, which ignores
                // them.
                in_attrs = false;
                continue;
            }
            if (line.front() == '%')
                continue;
            // The first "=" splits the line, so "a=b=c" sets a to "b=c"; for a repeated name the
            // last line wins.
            std::size_t eq = line.find('=');
            if (eq == std::string_view::npos || eq == 0)
                continue;
            doc->add_attr(line.substr(0, eq), line.substr(eq + 1));
        } else if (!line.empty() && line.front() == '\t') {
            doc->add_hidden_text(line.substr(1));
        } else {
            doc->add_text(line);
        }
    }
    return doc;
}

} // namespace est
