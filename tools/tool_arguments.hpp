#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "utils/failure/failure.hpp"

namespace pose_model_tool {

using velk::utils::UsageError;

// "--name value" options and "--flag" switches of one command.
class Arguments {
public:
    Arguments(const std::vector<std::string>& words, const std::set<std::string>& valueOptions,
              const std::set<std::string>& flags);

    bool has(const std::string& name) const { return values.count(name) || setFlags.count(name); }
    // Throws UsageError when the option is absent.
    const std::string& required(const std::string& name) const;
    std::string optional(const std::string& name) const;
    bool flag(const std::string& name) const { return setFlags.count(name) != 0; }
    const std::vector<std::string>& positional() const { return positionals; }

private:
    std::map<std::string, std::string> values;
    std::set<std::string> setFlags;
    std::vector<std::string> positionals;
};

// The commands; each returns the process exit status.
int runKeygen(const Arguments& arguments);
int runPack(const Arguments& arguments);
int runPackSeparate(const Arguments& arguments);
int runCheck(const Arguments& arguments);

}  // namespace pose_model_tool
