/*
 * Sorts a command's words in one left-to-right pass into option values, switches and positional
 * words, throwing UsageError at the first that does not fit. The lookups then read those
 * containers without changing them.
 */
#include "tool_arguments.hpp"

namespace pose_model_tool {

Arguments::Arguments(const std::vector<std::string>& words, const std::set<std::string>& valueOptions,
                     const std::set<std::string>& flags) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Matches only at position 0, so "-h" counts as positional.
        if (word.rfind("--", 0) != 0) {
            positionals.push_back(word);
            continue;
        }
        const std::string name = word.substr(2);
        if (flags.count(name)) {
            setFlags.insert(name);
        } else if (valueOptions.count(name)) {
            if (i + 1 >= words.size()) {
                throw UsageError("option " + word + " needs a value");
            }
            if (values.count(name)) {
                throw UsageError("option " + word + " given twice");
            }
            // Steps over the value, whatever it looks like: "--out --keys" stores "--keys" under
            // "out".
            values[name] = words[++i];
        } else {
            throw UsageError("unknown option " + word);
        }
    }
}

const std::string& Arguments::required(const std::string& name) const {
    const auto found = values.find(name);
    if (found == values.end()) {
        throw UsageError("option --" + name + " is required");
    }
    return found->second;
}

std::string Arguments::optional(const std::string& name) const {
    const auto found = values.find(name);
    // An absent option and one given an empty value look alike here; has() tells them apart.
    return found == values.end() ? std::string() : found->second;
}

}  // namespace pose_model_tool
