#include "support/settings.h"

#include <algorithm>

namespace tests::support {

namespace {

constexpr std::string_view prefix = "TALVERO_";

bool isNameByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

std::string withoutBackquotes(std::string_view s) {
  std::string out(s);
  out.erase(std::remove(out.begin(), out.end(), '`'), out.end());
  return trimmed(out);
}

std::set<std::string> nameSet(std::string_view text) {
  std::vector<std::string> names = SettingNames(text);
  return {names.begin(), names.end()};
}

}  // namespace

std::vector<std::string> SettingNames(std::string_view text) {
  std::vector<std::string> names;
  for (std::size_t at = text.find(prefix); at != std::string_view::npos;
       at = text.find(prefix, at)) {
    std::size_t end = at + prefix.size();
    while (end < text.size() && isNameByte(text[end])) ++end;
    bool wholeWord = at == 0 || !isNameByte(text[at - 1]);
    if (wholeWord && end > at + prefix.size()) names.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return names;
}

std::vector<SettingRow> HelpSettings(std::string_view help) {
  std::vector<SettingRow> rows;
  bool inTable = false;
  for (std::string_view line : linesOf(help)) {
    if (line == "Settings (environment variables):") {
      inTable = true;
    } else if (!inTable) {
      continue;
    } else if (line.starts_with("      default: ") && !rows.empty()) {
      rows.back().fallback = line.substr(15);
    } else if (line.starts_with("      ") && !rows.empty()) {
      std::string& meaning = rows.back().meaning;
      meaning += (meaning.empty() ? "" : " ") + trimmed(line);
    } else if (line.starts_with("  ") && line.substr(2).starts_with(prefix)) {
      rows.push_back({nameSet(line), "", ""});
    } else {
      inTable = false;
    }
  }
  return rows;
}

std::vector<SettingRow> ReadmeSettings(std::string_view readme) {
  std::vector<SettingRow> rows;
  std::vector<std::string_view> lines = linesOf(readme);
  auto line = std::find(lines.begin(), lines.end(), "## Settings");
  if (line == lines.end()) return rows;
  line = std::find_if(line, lines.end(), [](std::string_view l) { return l.starts_with("|"); });
  // The heading row and the row of dashes under it name no setting.
  for (line += std::min<std::ptrdiff_t>(2, lines.end() - line);
       line != lines.end() && line->starts_with("|"); ++line) {
    std::vector<std::string_view> cells;
    std::string_view rest = line->substr(1);
    for (std::size_t bar = rest.find('|'); bar != std::string_view::npos; bar = rest.find('|')) {
      cells.push_back(rest.substr(0, bar));
      rest.remove_prefix(bar + 1);
    }
    if (cells.size() != 3) {
      rows.push_back({{}, std::string(*line), ""});  // a row that names nothing: a broken one
      continue;
    }
    rows.push_back({nameSet(cells[0]), withoutBackquotes(cells[1]), withoutBackquotes(cells[2])});
  }
  return rows;
}

std::set<std::string> AllNames(const std::vector<SettingRow>& rows) {
  std::set<std::string> names;
  for (const SettingRow& row : rows) names.insert(row.names.begin(), row.names.end());
  return names;
}

}  // namespace tests::support
