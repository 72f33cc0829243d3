#pragma once
// Reading the keys of one TOML table for the configuration loader: each getter takes a key,
// checks its type and unit, remembers that the key was used and, on the first problem, keeps
// an error naming the value's line and column. Only the loader includes this (it brings in
// toml++, compiled header-only and without exceptions in this library).
#include "health/units.h"

#include <cstdint>
#include <optional>
#include <string>
#include <toml++/toml.h>
#include <vector>

namespace kelp6::health {

class Fields {
  public:
    Fields(const toml::table& table, const std::string& source, std::string& error)
        : table_(table), source_(source), error_(error) {}

    // Each returns false only when the key is present and wrong (the error is then set);
    // an absent key leaves `out` as it was.
    bool duration(const char* key, Millis& out, bool zeroAllowed = false);
    bool size(const char* key, std::uint64_t& out);
    bool number(const char* key, double& out, double min, double max);
    bool integer(const char* key, int& out, int min, int max);
    bool text(const char* key, std::string& out);
    bool flag(const char* key, bool& out);
    bool textList(const char* key, std::vector<std::string>& out);

    bool has(const char* key) const { return table_.contains(key); }
    // False, with an error at the table, when `key` is absent.
    bool require(const char* key);
    // False, with an error at the first key not in `known` nor used by a getter.
    bool onlyKnown(const std::vector<std::string>& known, const char* where);

    // Sets the error at the value of `key` (or the table when absent); returns false.
    bool fail(const char* key, const std::string& message);
    bool failAt(const toml::source_region& at, const std::string& message);

  private:
    const toml::node* get(const char* key);
    const toml::table& table_;
    const std::string& source_;
    std::string& error_;
    std::vector<std::string> used_;
};

std::string located(const std::string& source, const toml::source_position& at,
                    const std::string& message);

} // namespace kelp6::health
