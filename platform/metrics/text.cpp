// The Prometheus text format, version 0.0.4: for each family its HELP and TYPE lines, then one
// line a series, "name{label="value",...} number".
#include <charconv>
#include <cstdint>
#include <string>

#include "platform/metrics/internal.h"

namespace platform::metrics::detail {

namespace {

// HELP text escapes backslash and line feed; label values the double quote as well.
std::string escape(std::string_view s, bool quoted) {
  std::string out;
  for (const char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quoted) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// The shortest decimal form that reads back as `value`: "0.005", "2.5", "10".
std::string number(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string labelText(const Pairs& pairs) {
  if (pairs.empty()) return "";
  std::string out = "{";
  for (const auto& [name, value] : pairs) {
    if (out.size() > 1) out += ',';
    out += name + "=\"" + escape(value, true) + "\"";
  }
  return out + "}";
}

// The label pairs of series `series` of a labelled family.
Pairs seriesLabels(const Family& f, std::uint32_t series) {
  Pairs pairs(f.labels.size());
  for (std::size_t i = f.labels.size(); i-- > 0;) {
    const auto& values = f.labels[i].values;
    pairs[i] = {f.labels[i].name, values[series % values.size()]};
    series /= static_cast<std::uint32_t>(values.size());
  }
  return pairs;
}

void writeLabelled(std::string& out, const Family& f, const std::string& name,
                   const std::vector<std::uint64_t>& sums) {
  for (std::uint32_t s = 0; s < f.series; ++s) {
    std::string value;
    if (f.kind == Kind::gauge) {
      const std::uint64_t up = sums[f.first + 2 * s];
      const std::uint64_t down = sums[f.first + 2 * s + 1];
      value = std::to_string(static_cast<std::int64_t>(up - down));
    } else {
      const std::uint64_t total = sums[f.first + s];
      if (total == 0 && f.sparse) continue;
      value = std::to_string(total);
    }
    out += name + labelText(seriesLabels(f, s)) + " " + value + "\n";
  }
}

void writeHistogram(std::string& out, const Family& f, const std::string& name,
                    const std::vector<std::uint64_t>& sums) {
  std::uint64_t count = 0;
  for (std::size_t b = 0; b <= f.bounds.size(); ++b) {
    count += sums[f.first + b];
    const std::string le = b < f.bounds.size() ? number(f.bounds[b]) : "+Inf";
    out += name + "_bucket{le=\"" + le + "\"} " + std::to_string(count) + "\n";
  }
  const std::uint64_t nanos = sums[f.first + f.bounds.size() + 1];
  out += name + "_sum " + number(static_cast<double>(nanos) / 1e9) + "\n";
  out += name + "_count " + std::to_string(count) + "\n";
}

std::string_view typeName(const Family& f) {
  switch (f.kind) {
    case Kind::sampled:
      return f.sampledType == Sampled::Type::counter ? "counter" : "gauge";
    case Kind::counter:
      return "counter";
    case Kind::histogram:
      return "histogram";
    case Kind::gauge:
    case Kind::setGauge:
      break;
  }
  return "gauge";
}

}  // namespace

std::string format(const Registry& registry, const std::vector<std::uint64_t>& sums) {
  std::string out;
  for (const Family& f : registry.families) {
    std::optional<double> sampled;
    if (f.kind == Kind::sampled && !(sampled = f.read())) continue;
    const std::string name = registry.shown(f.name);
    out += "# HELP " + name + " " + escape(f.help, false) + "\n";
    out += "# TYPE " + name + " " + std::string(typeName(f)) + "\n";
    if (sampled) {
      out += name + " " + number(*sampled) + "\n";
    } else if (f.kind == Kind::histogram) {
      writeHistogram(out, f, name, sums);
    } else if (f.kind == Kind::setGauge) {
      out += name + labelText(f.fixedLabels) + " " +
             std::to_string(f.value->load(std::memory_order_relaxed)) + "\n";
    } else {
      writeLabelled(out, f, name, sums);
    }
  }
  return out;
}

}  // namespace platform::metrics::detail
