// The settings table as the service's --help prints it and as README.md's "Settings" section
// holds it, read back into rows, so that tests can hold the two against each other. Pure
// functions, safe from any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tests::support {

struct SettingRow {
  std::set<std::string> names;  // the TALVERO_* variables the row names
  std::string meaning;
  std::string fallback;  // the default
};

// Every "TALVERO_..." name in `text`, in order, repeats kept.
std::vector<std::string> SettingNames(std::string_view text);

// The rows of --help's "Settings" part: a row's names on a line of their own after two
// spaces, its meaning on the lines after it (joined with single spaces), then "default: ...".
std::vector<SettingRow> HelpSettings(std::string_view help);

// The rows of the first table after the "## Settings" heading of README.md: names, meaning and
// default in its three columns, without the backquotes of code.
std::vector<SettingRow> ReadmeSettings(std::string_view readme);

// The names of all `rows`.
std::set<std::string> AllNames(const std::vector<SettingRow>& rows);

}  // namespace tests::support
