#pragma once
// A thin reader over simdjson's DOM for the scene files: strict JSON, the first of
// duplicate keys wins, and numbers come in three kinds (non-negative integer,
// negative integer, real). Integers beyond the 64-bit range read as reals.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "Solver/Core/float_n.h"

namespace tolv::json {

enum class NumberKind { NotANumber, NonNegativeInteger, NegativeInteger, Real };

class Value {
public:
    explicit Value(simdjson::dom::element element) : element_(element) {}

    bool is_object() const { return element_.is_object(); }
    bool is_array() const { return element_.is_array(); }
    NumberKind number_kind() const;

    // The first member named key, when this is an object that has one.
    std::optional<Value> find(std::string_view key) const;
    // Array elements in order (empty for anything but an array).
    std::vector<Value> elements() const;

    std::optional<bool> as_bool() const;
    std::optional<std::string_view> as_string() const;
    // Any number, as double.
    std::optional<double> as_number() const;
    // Any number, as double rounded to float.
    std::optional<float> as_float() const;
    // An integer with or without sign (not a real), as its low 32 bits.
    std::optional<uint32_t> as_integer_low32() const;
    // An integer without sign, as its low 32 bits.
    std::optional<uint32_t> as_unsigned_low32() const;
    // The signed value of an integer (not a real) that fits int64.
    std::optional<int64_t> as_int64() const;
    // The value of a non-negative integer (not a real).
    std::optional<uint64_t> as_uint64() const;
    // The value as compact JSON text, cut after max_chars characters ("..." appended).
    std::string text(size_t max_chars = 80) const;
    // An array of at least three elements: its first three read as floats, each
    // non-number element giving element_default.
    std::optional<float3> as_vector(float element_default) const;

private:
    simdjson::dom::element element_;
};

// A parsed document; it owns the parser whose tape the values point into.
class Document {
public:
    // Parses text; null (with the reason in *error) when it is not one valid JSON value.
    static std::unique_ptr<Document> parse(std::string_view text, std::string *error = nullptr);
    Value root() const { return Value(root_); }

private:
    simdjson::dom::parser parser_;
    simdjson::dom::element root_;
};

// The text with every integer literal outside the 64-bit range turned into a real
// ("123...9" -> "123...9.0"), so that it parses as a number instead of failing.
std::string widen_big_integers(std::string_view text);

}  // namespace tolv::json
