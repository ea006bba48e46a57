// The samples of a page in the Prometheus text format, read back into numbers for tests that
// count what moved between two readings. Pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tests::support {

// Sample values by series, written as the page writes them: "name" or "name{label=\"v\",...}".
using Samples = std::map<std::string, double>;

// The samples of `text`; comment lines and blank lines are passed over.
Samples ParseSamples(std::string_view text);

// The value of `series`, 0 when the page does not show it (a series that has not moved).
double Sample(const Samples& samples, const std::string& series);

// How much `series` grew from `before` to `after`.
double Delta(const Samples& before, const Samples& after, const std::string& series);

}  // namespace tests::support
