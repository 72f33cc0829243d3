#pragma once
// A label value for the Prometheus text exposition format: backslash, double quote and line
// feed escaped.
#include <string>

namespace kelp6 {

inline std::string promLabelValue(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

} // namespace kelp6
