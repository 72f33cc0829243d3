#pragma once
// Pieces of the Prometheus text exposition format: a label value with backslash, double quote
// and line feed escaped, the labels that tell one feeder's samples from another's, and a text
// built metric by metric.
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

// The labels every sample of one feeder carries, so that two feeders on one host (two files in
// the textfile collector's folder) never write the same series and rules can join on them:
// port="...",serial="..." (the serial number empty while it is not known).
inline std::string promFeederLabels(const std::string& port, const std::string& serial) {
    return "port=\"" + promLabelValue(port) + "\",serial=\"" + promLabelValue(serial) + "\"";
}

class PromText {
  public:
    void head(const char* name, const char* type, const char* help) {
        out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // `labels`: name="value" pairs, comma-separated, without braces; may be empty.
    void sample(const char* name, const std::string& labels, const std::string& value) {
        out_ += std::string(name) + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
    }
    std::string out_;
};

} // namespace kelp6
