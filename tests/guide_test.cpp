// The guide's code cannot drift from the code: every fenced block of docs/guide.md is either a
// snippet, the exact text of a region marked in a source that the build compiles, or a quote,
// lines found verbatim and in the same order in a named file of the repository. A region that no
// snippet shows is a failure too, so that a marker never outlives its use.
//
// In docs/guide.md a block is introduced by the comment line right above its fence:
//   <!-- snippet: examples/notes/main.cpp route-table -->   the region route-table of that file
//   <!-- quote: core/router/router.h -->                   lines of that file as they stand
// In a source, a region is the lines between "// [guide:NAME]" and "// [/guide:NAME]", each
// marker alone on its line; the snippet shows them with their common indentation taken off.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Repository path -> text.
using Files = std::map<std::string, std::string>;
using Reader = std::function<std::optional<std::string>(const std::string& path)>;

// The folders whose files may mark regions.
const std::vector<std::string> markedFolders = {"examples", "tests"};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

// `block` with the indentation that all its non-blank lines share taken off.
std::vector<std::string> dedent(std::vector<std::string> block) {
  std::size_t common = std::string::npos;
  for (const auto& line : block) {
    if (trim(line).empty()) continue;
    common = std::min(common, line.find_first_not_of(' '));
  }
  for (auto& line : block) line = line.size() >= common ? line.substr(common) : trim(line);
  return block;
}

// The name a marker line opens ("// [guide:NAME]") or closes ("// [/guide:NAME]"), if it is one.
std::optional<std::string> markerName(const std::string& line, bool closing) {
  const std::string open = closing ? "// [/guide:" : "// [guide:";
  const std::string t = trim(line);
  if (t.rfind(open, 0) != 0 || t.back() != ']') return std::nullopt;
  return t.substr(open.size(), t.size() - open.size() - 1);
}

struct Region {
  std::vector<std::string> text;
  bool used = false;
};

// The regions of every marked file, "path name" -> region; a marker out of place is a problem.
std::map<std::string, Region> regions(const Files& marked, std::vector<std::string>& problems) {
  std::map<std::string, Region> out;
  for (const auto& [path, text] : marked) {
    std::optional<std::string> current;
    std::vector<std::string> body;
    int number = 0;
    for (const auto& line : lines(text)) {
      ++number;
      const std::string where = path + ":" + std::to_string(number) + ": ";
      if (auto name = markerName(line, false)) {
        if (current) problems.push_back(where + "region " + *name + " opens inside " + *current);
        if (out.count(path + " " + *name)) problems.push_back(where + "region " + *name + " twice");
        current = name;
        body.clear();
      } else if (auto closed = markerName(line, true)) {
        if (closed != current) {
          problems.push_back(where + "region " + *closed + " closes without being open");
        } else {
          out[path + " " + *current].text = dedent(body);
        }
        current.reset();
      } else if (current) {
        body.push_back(line);
      }
    }
    if (current) problems.push_back(path + ": region " + *current + " is never closed");
  }
  return out;
}

// Whether every line of `block` stands in `text` verbatim, in the block's order. Lines may lie
// apart in the file, so that a comment added between two quoted declarations breaks nothing,
// while any change to a quoted line does.
bool quoted(const std::vector<std::string>& block, const std::vector<std::string>& text) {
  if (block.empty()) return false;
  auto at = text.begin();
  for (const auto& line : block) {
    if (trim(line).empty()) continue;
    at = std::find(at, text.end(), line);
    if (at == text.end()) return false;
    ++at;
  }
  return true;
}

// The first line where `got` and `want` differ, for the report.
std::string firstDifference(const std::vector<std::string>& got,
                            const std::vector<std::string>& want) {
  for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    const std::string g = i < got.size() ? got[i] : "<end>";
    const std::string w = i < want.size() ? want[i] : "<end>";
    if (g != w)
      return "line " + std::to_string(i + 1) + " is \"" + g + "\", the source has \"" + w + "\"";
  }
  return "";
}

// Checks one block of the guide against what its comment line names.
void checkBlock(const std::string& where, const std::string& comment,
                const std::vector<std::string>& block, std::map<std::string, Region>& marked,
                const Reader& read, std::vector<std::string>& problems) {
  std::istringstream words(comment);
  std::string open, kind, path, name;
  words >> open >> kind >> path;
  if (kind == "snippet:") {
    words >> name;
    auto it = marked.find(path + " " + name);
    if (it == marked.end()) {
      problems.push_back(where + "no region " + name + " in " + path);
      return;
    }
    it->second.used = true;
    if (block != it->second.text) {
      problems.push_back(where + "the snippet differs from " + path + " region " + name + ": " +
                         firstDifference(block, it->second.text));
    }
  } else if (kind == "quote:") {
    const auto text = read(path);
    if (!text) {
      problems.push_back(where + "no file " + path);
    } else if (!quoted(block, lines(*text))) {
      problems.push_back(where + "the quote is not in " + path + " as it stands");
    }
  } else {
    problems.push_back(where + "a block without a snippet or quote line above it");
  }
}

// Every problem of `guide` against the regions of `marked` and the files `read` finds.
std::vector<std::string> Check(const std::string& guide, const Files& marked, const Reader& read) {
  std::vector<std::string> problems;
  std::map<std::string, Region> found = regions(marked, problems);
  const auto text = lines(guide);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i].rfind("```", 0) != 0) continue;
    const std::string where = "docs/guide.md:" + std::to_string(i + 1) + ": ";
    const std::string comment = i > 0 ? trim(text[i - 1]) : "";
    std::vector<std::string> block;
    std::size_t end = i + 1;
    while (end < text.size() && text[end].rfind("```", 0) != 0) block.push_back(text[end++]);
    if (end == text.size()) {
      problems.push_back(where + "a block that is never closed");
      break;
    }
    const bool annotated = comment.rfind("<!-- ", 0) == 0 && comment.size() > 4 &&
                           comment.compare(comment.size() - 4, 4, " -->") == 0;
    checkBlock(where, annotated ? comment : "", block, found, read, problems);
    i = end;
  }
  for (const auto& [key, region] : found) {
    if (!region.used)
      problems.push_back(key.substr(0, key.find(' ')) + ": region " +
                         key.substr(key.find(' ') + 1) + " is used by no snippet");
  }
  return problems;
}

std::optional<std::string> readRepoFile(const std::string& path) {
  std::ifstream in(fs::path(TALVERO_SOURCE_DIR) / path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The sources of the marked folders, by repository path.
Files markedSources() {
  Files out;
  const fs::path root(TALVERO_SOURCE_DIR);
  for (const auto& folder : markedFolders) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      const std::string path = fs::relative(entry.path(), root).generic_string();
      out[path] = readRepoFile(path).value_or("");
    }
  }
  return out;
}

TEST(Guide, EverySnippetMatchesItsSourceAndEveryRegionIsShown) {
  const auto guide = readRepoFile("docs/guide.md");
  ASSERT_TRUE(guide) << "docs/guide.md is missing";
  const Files marked = markedSources();
  ASSERT_TRUE(marked.count("examples/notes/main.cpp"));
  std::vector<std::string> problems = Check(*guide, marked, readRepoFile);
  EXPECT_EQ(problems, std::vector<std::string>{});
}

// The check itself, on a small guide and source: each way of drifting is caught.
TEST(Guide, TheCheckFindsEveryKindOfDrift) {
  const std::string open = "// [guide:", close = "// [/guide:";
  const std::string source = "int a;\n" + open + "two]\n  int b;\n  int c;\n" + close + "two]\n";
  const std::string header = "// one\nint f();\nint g();\n";
  const std::string good =
      "Text.\n<!-- snippet: x.cpp two -->\n```cpp\nint b;\nint c;\n```\n"
      "<!-- quote: x.h -->\n```cpp\nint f();\nint g();\n```\n";
  const Reader read = [&](const std::string& path) -> std::optional<std::string> {
    if (path == "x.h") return header;
    return std::nullopt;
  };
  auto replaced = [&](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    const char* name;
    std::string guide;
    std::string source;
    std::string problem;  // "" when none is expected
  } cases[] = {
      {"all in step", good, source, ""},
      {"a snippet line changed", replaced(good, "int c;\n```", "int d;\n```"), source,
       "docs/guide.md:3: the snippet differs from x.cpp region two: line 2 is \"int d;\", the "
       "source has \"int c;\""},
      {"the source changed", good, replaced(source, "int c;", "int e;"),
       "docs/guide.md:3: the snippet differs from x.cpp region two: line 2 is \"int c;\", the "
       "source has \"int e;\""},
      {"a snippet line dropped", replaced(good, "int b;\n", ""), source,
       "docs/guide.md:3: the snippet differs from x.cpp region two: line 1 is \"int c;\", the "
       "source has \"int b;\""},
      {"the region is gone", good, "int a;\n", "docs/guide.md:3: no region two in x.cpp"},
      {"a region no snippet shows", good, source + open + "three]\nint z;\n" + close + "three]\n",
       "x.cpp: region three is used by no snippet"},
      {"a region never closed", good, source + open + "four]\nint z;\n",
       "x.cpp: region four is never closed"},
      {"a quote that drifted", replaced(good, "int g();", "int g(int);"), source,
       "docs/guide.md:8: the quote is not in x.h as it stands"},
      {"quoted lines out of order",
       replaced(good, "int f();\nint g();\n```", "int g();\nint f();\n```"), source,
       "docs/guide.md:8: the quote is not in x.h as it stands"},
      {"a quote of a missing file", replaced(good, "quote: x.h", "quote: y.h"), source,
       "docs/guide.md:8: no file y.h"},
      {"a block without its line", good + "\n```sh\nmake\n```\n", source,
       "docs/guide.md:13: a block without a snippet or quote line above it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto problems = Check(c.guide, Files{{"x.cpp", c.source}}, read);
    EXPECT_EQ(problems,
              c.problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.problem});
  }
}

}  // namespace
