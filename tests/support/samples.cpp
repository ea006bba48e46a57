/*
 * Parses text line by line into a map from series to value, which the lookups read with absent
 * series counting as 0.
 */
#include "support/samples.h"

#include <cstdlib>

namespace tests::support {

Samples ParseSamples(std::string_view text) {
  Samples samples;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space; label values written by the service hold none here.
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos) continue;
    // strtod needs a terminated string, which a string_view does not promise.
    const std::string value(line.substr(space + 1));
    // The line "hits 3" stores 3 under "hits"; a series that appears twice keeps its later value.
    samples[std::string(line.substr(0, space))] = std::strtod(value.c_str(), nullptr);
  }
  return samples;
}

double Sample(const Samples& samples, const std::string& series) {
  auto it = samples.find(series);
  return it == samples.end() ? 0 : it->second;
}

double Delta(const Samples& before, const Samples& after, const std::string& series) {
  return Sample(after, series) - Sample(before, series);
}

}  // namespace tests::support
