/*
 * Reads typed values out of one TOML table and turns the first problem into a located message. The
 * getters go through get, which notes the key as asked for, then check the node and write the
 * result only once it has passed; an absent key counts as success. require and onlyKnown close the
 * two gaps this leaves: keys that are missing and keys that nobody asked for. The error string
 * belongs to the caller and is held by reference.
 */
#include "health/config_fields.h"

#include <algorithm>
#include <cmath>

namespace kelp6::health {

std::string located(const std::string& source, const toml::source_position& at,
                    const std::string& message) {
    return source + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": " +
           message;
}

bool Fields::failAt(const toml::source_region& at, const std::string& message) {
    // The first error stays; a later one does not replace it.
    if (error_.empty()) error_ = located(source_, at.begin, message);
    return false;
}

bool Fields::fail(const char* key, const std::string& message) {
    const toml::node* n = table_.get(key);
    // The parentheses make ": " + message a std::string first; adding the literal straight to key
    // would be adding two pointers. table_.get is called directly, so reporting an error does not
    // mark the key as used.
    return failAt(n ? n->source() : table_.source(), key + (": " + message));
}

const toml::node* Fields::get(const char* key) {
    used_.emplace_back(key);
    return table_.get(key);
}

bool Fields::require(const char* key) {
    if (table_.contains(key)) return true;
    return failAt(table_.source(), std::string("missing key \"") + key + "\"");
}

bool Fields::duration(const char* key, Millis& out, bool zeroAllowed) {
    const toml::node* n = get(key);
    if (!n) return true;
    const auto s = n->value<std::string>();
    if (!n->is_string() || !s)
        return fail(key, "must be a string with a unit, e.g. \"10s\" or \"500ms\"");
    std::string why;
    const auto d = parseDuration(*s, why);
    if (!d) return fail(key, why);
    if (!zeroAllowed && d->count() <= 0) return fail(key, "must be longer than 0ms");
    out = *d;
    return true;
}

bool Fields::size(const char* key, std::uint64_t& out) {
    const toml::node* n = get(key);
    if (!n) return true;
    const auto s = n->value<std::string>();
    if (!n->is_string() || !s) return fail(key, "must be a string with a unit, e.g. \"64MiB\"");
    std::string why;
    const auto b = parseSize(*s, why);
    if (!b) return fail(key, why);
    out = *b;
    return true;
}

bool Fields::number(const char* key, double& out, double min, double max) {
    const toml::node* n = get(key);
    if (!n) return true;
    if (!n->is_number()) return fail(key, "must be a number");
    const double v = n->value<double>().value_or(NAN);
    // TOML allows nan, and a NaN fails both comparisons, so this negated form refuses it where v <
    // min || v > max would let it through.
    if (!(v >= min && v <= max)) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "must be between %g and %g", min, max);
        return fail(key, buf);
    }
    out = v;
    return true;
}

bool Fields::integer(const char* key, int& out, int min, int max) {
    const toml::node* n = get(key);
    if (!n) return true;
    if (!n->is_integer()) return fail(key, "must be a whole number");
    // The fallback is one below the range, computed as long long so that a min of INT_MIN does not
    // overflow. The range test precedes the cast to int, so 4294967299 is refused instead of
    // wrapping to 3.
    const std::int64_t v = n->value<std::int64_t>().value_or(min - 1LL);
    if (v < min || v > max)
        return fail(key, "must be between " + std::to_string(min) + " and " + std::to_string(max));
    out = static_cast<int>(v);
    return true;
}

bool Fields::text(const char* key, std::string& out) {
    const toml::node* n = get(key);
    if (!n) return true;
    if (!n->is_string()) return fail(key, "must be a string");
    out = *n->value<std::string>();
    return true;
}

bool Fields::flag(const char* key, bool& out) {
    const toml::node* n = get(key);
    if (!n) return true;
    if (!n->is_boolean()) return fail(key, "must be true or false");
    out = *n->value<bool>();
    return true;
}

bool Fields::textList(const char* key, std::vector<std::string>& out) {
    const toml::node* n = get(key);
    if (!n) return true;
    const toml::array* a = n->as_array();
    if (!a) return fail(key, "must be an array of strings, e.g. [\"/usr/bin/check\", \"-q\"]");
    // Collected aside, so a wrong item halfway leaves out untouched.
    std::vector<std::string> items;
    for (const toml::node& item : *a) {
        if (!item.is_string())
            return failAt(item.source(), std::string(key) + ": must hold strings");
        items.push_back(*item.value<std::string>());
    }
    out = std::move(items);
    return true;
}

bool Fields::onlyKnown(const std::vector<std::string>& known, const char* where) {
    // toml++ keeps the keys sorted, so with several unknown keys the one reported is first by
    // name, not by place in the file.
    for (auto&& [k, v] : table_) {
        const std::string_view name = k.str();
        const auto is = [&](const std::string& s) { return s == name; };
        if (std::none_of(known.begin(), known.end(), is) &&
            std::none_of(used_.begin(), used_.end(), is))
            return failAt(k.source(), "unknown key \"" + std::string(name) + "\" in " + where);
    }
    return true;
}

} // namespace kelp6::health
