// A search condition: a phrase, attribute expressions, an order, bounds.
#ifndef EST_CONDITION_H
#define EST_CONDITION_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace est {

struct FieldQuery;

class Condition {
  public:
    // Options (combinable). The key-skipping levels SURE..AGITO and NOIDF are
    // accepted and change nothing: every term is always checked and ranking
    // is BM25. SIMPLE, ROUGH, UNION and ISECT choose the phrase syntax.
    static constexpr int SURE = 1;
    static constexpr int USUAL = 2;
    static constexpr int FAST = 4;
    static constexpr int AGITO = 8;
    static constexpr int NOIDF = 16;
    static constexpr int SIMPLE = 1024;
    static constexpr int ROUGH = 2048;
    static constexpr int UNION = 32768;
    static constexpr int ISECT = 65536;

    Condition() = default;

    void set_phrase(std::string_view phrase) { phrase_.assign(phrase); }
    // Adds one attribute expression ("name OP operand"); all of them must hold.
    void add_attr(std::string_view expr) { attrs_.emplace_back(expr); }
    // "name [STRA|STRD|NUMA|NUMD]"; empty means the default order.
    void set_order(std::string_view expr) { order_.assign(expr); }
    // Largest number of results; negative means unlimited (the default).
    void set_max(int max) { max_ = max; }
    // Number of results dropped from the front.
    void set_skip(int skip) { skip_ = skip; }
    void set_options(int options) { options_ = options; }
    // A query by field (est/fields.h) that must hold besides the phrase.
    void set_fields(std::shared_ptr<const FieldQuery> fields) { fields_ = std::move(fields); }

    const std::string &phrase() const { return phrase_; }
    const std::vector<std::string> &attrs() const { return attrs_; }
    const std::string &order() const { return order_; }
    int max() const { return max_; }
    int skip() const { return skip_; }
    int options() const { return options_; }
    const std::shared_ptr<const FieldQuery> &fields() const { return fields_; }

  private:
    std::string phrase_;
    std::vector<std::string> attrs_;
    std::string order_;
    int max_ = -1;
    int skip_ = 0;
    int options_ = 0;
    std::shared_ptr<const FieldQuery> fields_;
};

} // namespace est

#endif
