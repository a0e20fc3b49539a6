/*
 * Turns JSON text into a simdjson DOM and reads typed values out of it. Document::parse passes the
 * source through widen_big_integers, parses a padded copy and keeps the root, from which find and
 * elements hand out further Values. The numeric readers switch on the type simdjson gave the
 * element, so 5 and 5.0 are treated differently. A reader asked for the wrong type answers nullopt
 * or an empty list. Values and the string views they return point into the parser, so the Document
 * must outlive them.
 */
#include "Application/json_value.h"

#include <algorithm>
#include <cctype>

namespace tolv::json {

namespace {
// The value of a typed simdjson look-up, or nullopt when the type differs.
template <typename T> std::optional<T> get_as(simdjson::simdjson_result<T> result) {
    T value{};
    if (std::move(result).get(value) != simdjson::SUCCESS) return std::nullopt;
    return value;
}
}  // namespace

// simdjson uses UINT64 only for integers above the int64 maximum, so an INT64 still needs its sign
// tested: 5 and -5 both arrive as INT64, 9223372036854775808 as UINT64.
NumberKind Value::number_kind() const {
    switch (element_.type()) {
    case simdjson::dom::element_type::INT64:
        return get_as(element_.get_int64()).value_or(0) < 0 ? NumberKind::NegativeInteger
                                                             : NumberKind::NonNegativeInteger;
    case simdjson::dom::element_type::UINT64: return NumberKind::NonNegativeInteger;
    case simdjson::dom::element_type::DOUBLE: return NumberKind::Real;
    default: return NumberKind::NotANumber;
    }
}

std::optional<Value> Value::find(std::string_view key) const {
    simdjson::dom::object object;
    if (element_.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    // Walk the members ourselves: the first occurrence of a key is the one used.
    for (const auto field : object)
        if (field.key == key) return Value(field.value);
    return std::nullopt;
}

std::vector<Value> Value::elements() const {
    std::vector<Value> out;
    simdjson::dom::array array;
    if (element_.get_array().get(array) != simdjson::SUCCESS) return out;
    for (const auto e : array) out.emplace_back(e);
    return out;
}

std::optional<bool> Value::as_bool() const {
    return get_as(element_.get_bool());
}

std::optional<std::string_view> Value::as_string() const {
    return get_as(element_.get_string());
}

// Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
std::optional<double> Value::as_number() const {
    switch (element_.type()) {
    case simdjson::dom::element_type::INT64: return double(get_as(element_.get_int64()).value_or(0));
    case simdjson::dom::element_type::UINT64: return double(get_as(element_.get_uint64()).value_or(0));
    case simdjson::dom::element_type::DOUBLE: return get_as(element_.get_double());
    default: return std::nullopt;
    }
}

std::optional<float> Value::as_float() const {
    const auto d = as_number();
    if (!d) return std::nullopt;
    return float(*d);
}

std::optional<uint32_t> Value::as_integer_low32() const {
    switch (element_.type()) {
    // Going through uint64_t keeps the two's-complement bits, so -1 gives 4294967295 and
    // 4294967297 gives 1.
    case simdjson::dom::element_type::INT64: return uint32_t(uint64_t(get_as(element_.get_int64()).value_or(0)));
    case simdjson::dom::element_type::UINT64: return uint32_t(get_as(element_.get_uint64()).value_or(0));
    default: return std::nullopt;
    }
}

std::optional<uint32_t> Value::as_unsigned_low32() const {
    if (number_kind() != NumberKind::NonNegativeInteger) return std::nullopt;
    return as_integer_low32();
}

std::optional<int64_t> Value::as_int64() const {
    if (element_.type() != simdjson::dom::element_type::INT64) return std::nullopt;
    return get_as(element_.get_int64());
}

std::optional<uint64_t> Value::as_uint64() const {
    switch (element_.type()) {
    case simdjson::dom::element_type::INT64: {
        // The fallback of -1 sends a failed read down the same nullopt path as a negative value.
        const int64_t v = get_as(element_.get_int64()).value_or(-1);
        return v < 0 ? std::nullopt : std::optional<uint64_t>(uint64_t(v));
    }
    case simdjson::dom::element_type::UINT64: return get_as(element_.get_uint64());
    default: return std::nullopt;
    }
}

std::string Value::text(size_t max_chars) const {
    std::string out = simdjson::minify(element_);
    if (out.size() > max_chars) {
        out.resize(max_chars);
        out += "...";
    }
    return out;
}

std::optional<float3> Value::as_vector(float element_default) const {
    simdjson::dom::array array;
    if (element_.get_array().get(array) != simdjson::SUCCESS || array.size() < 3) return std::nullopt;
    float3 v(element_default);
    size_t i = 0;
    // Elements past the third are ignored and a non-number keeps the default set above: [1, "a",
    // 3, 4] with default 0 gives (1, 0, 3).
    for (const auto e : array) {
        if (i == 3) break;
        if (const auto f = Value(e).as_float()) v[i] = *f;
        ++i;
    }
    return v;
}

std::unique_ptr<Document> Document::parse(std::string_view text, std::string *error) {
    auto doc = std::make_unique<Document>();
    // simdjson may read past the end of its input, hence the padded copy. Widening has to come
    // first, since the parser fails on integers outside the 64-bit range.
    const simdjson::padded_string padded(widen_big_integers(text));
    // The DOM keeps its strings in the parser, so the source text may go afterwards.
    const auto code = doc->parser_.parse(padded).get(doc->root_);
    if (code != simdjson::SUCCESS) {
        if (error) *error = simdjson::error_message(code);
        return nullptr;
    }
    return doc;
}

namespace {
// Is the unsigned decimal digit string above limit (a decimal digit string too)?
bool digits_exceed(std::string_view digits, std::string_view limit) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // With leading zeros gone, more digits means a larger number, and at equal length character
    // order is numeric order.
    if (digits.size() != limit.size()) return digits.size() > limit.size();
    return digits > limit;
}
}  // namespace

std::string widen_big_integers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const char ch = text[i];
        if (ch == '"') {
            // Copy a string literal whole, escapes included.
            const size_t start = i++;
            while (i < n && text[i] != '"') i += (text[i] == '\\') ? 2 : 1;
            // A backslash as the last character makes i jump past n, so it is clamped. An
            // unterminated string is copied as it stands and left for the parser to reject.
            i = std::min(n, i + 1);
            out.append(text.substr(start, i - start));
            continue;
        }
        if (ch == '-' || std::isdigit(static_cast<unsigned char>(ch))) {
            const size_t start = i;
            if (text[i] == '-') ++i;
            const size_t digits_start = i;
            while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
            const std::string_view digits = text.substr(digits_start, i - digits_start);
            bool is_integer = true;
            // A fraction or exponent already makes the literal a real, so 1e30 is copied
            // unchanged. A malformed run such as 1-2 is also taken as one word and left to the
            // parser.
            while (i < n && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.' || text[i] == 'e' ||
                             text[i] == 'E' || text[i] == '+' || text[i] == '-')) {
                is_integer = false;
                ++i;
            }
            out.append(text.substr(start, i - start));
            const bool negative = text[start] == '-';
            // The limits are 2^63 for negative and 2^64 - 1 for other literals:
            // -9223372036854775808 stays an integer, -9223372036854775809 gains ".0". A lone minus
            // has no digits and is copied as it is.
            if (is_integer && !digits.empty() &&
                digits_exceed(digits, negative ? "9223372036854775808" : "18446744073709551615"))
                out.append(".0");
            continue;
        }
        out.push_back(ch);
        ++i;
    }
    return out;
}

}  // namespace tolv::json
