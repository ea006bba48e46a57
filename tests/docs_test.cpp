// The maps that the docs draw of the code cannot drift from it: every code name docs/server.md
// uses is a name in platform/server, its table of files names every file of the package and no
// other, and the README's map of the folders names every top-level folder and every package
// (a folder of platform/, core/ or src/ that holds sources), and only folders that are there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Names = std::set<std::string>;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines of the section that `heading` opens, up to the next heading of its level.
std::vector<std::string> section(const std::string& text, const std::string& heading) {
  std::vector<std::string> out;
  bool inside = false;
  for (const auto& line : lines(text)) {
    if (line.rfind("## ", 0) == 0) inside = line == heading;
    if (inside) out.push_back(line);
  }
  return out;
}

// What stands between backticks in `lines`.
std::vector<std::string> quotedCode(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    for (std::size_t open = line.find('`'); open != std::string::npos;) {
      const std::size_t close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      out.push_back(line.substr(open + 1, close - open - 1));
      open = line.find('`', close + 1);
    }
  }
  return out;
}

bool identifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The parts of a code name ("Pool::Impl::park", "Shard::running()"); none for anything else.
std::vector<std::string> nameParts(std::string code) {
  if (code.size() > 2 && code.compare(code.size() - 2, 2, "()") == 0) code.resize(code.size() - 2);
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    const std::size_t colons = code.find("::", at);
    parts.push_back(code.substr(at, colons - at));
    if (colons == std::string::npos) break;
    at = colons + 2;
  }
  for (const auto& part : parts) {
    if (part.empty() || std::isdigit(static_cast<unsigned char>(part[0])) ||
        !std::all_of(part.begin(), part.end(), identifierChar)) {
      return {};
    }
  }
  return parts;
}

// Whether `word` stands in `text` as a whole identifier.
bool hasWord(const std::string& text, const std::string& word) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool startsWord = at == 0 || !identifierChar(text[at - 1]);
    const std::size_t end = at + word.size();
    if (startsWord && (end == text.size() || !identifierChar(text[end]))) return true;
  }
  return false;
}

// The code names of `doc` whose parts are not all names in `sources`.
std::vector<std::string> nameProblems(const std::string& doc, const std::string& sources) {
  std::vector<std::string> problems;
  for (const auto& code : quotedCode(lines(doc))) {
    for (const auto& part : nameParts(code)) {
      if (!hasWord(sources, part)) {
        problems.push_back("`" + code + "`: " + part + " is no name in the sources");
        break;
      }
    }
  }
  return problems;
}

// The files of `heading`'s table in `doc` (its first column, comma-separated) against `files`.
std::vector<std::string> fileMapProblems(const std::string& doc, const std::string& heading,
                                         const Names& files) {
  Names named;
  for (const auto& line : section(doc, heading)) {
    if (line.rfind("| ", 0) != 0) continue;
    std::istringstream cell(line.substr(2, line.find(" |", 1) - 2));
    for (std::string file; std::getline(cell >> std::ws, file, ',');) named.insert(file);
  }
  named.erase("file");  // the heading row
  std::vector<std::string> problems;
  for (const auto& file : files) {
    if (!named.count(file)) problems.push_back(file + " is in no row of the map");
  }
  for (const auto& file : named) {
    if (!files.count(file)) problems.push_back("the map names " + file + ", which is not there");
  }
  return problems;
}

// The folders that `heading`'s section of `readme` names (as "`name/`") against the `required`
// ones and those that `exist`.
std::vector<std::string> folderMapProblems(const std::string& readme, const std::string& heading,
                                           const Names& required, const Names& exist) {
  Names named;
  for (const auto& code : quotedCode(section(readme, heading))) {
    if (code.size() > 1 && code.back() == '/' && code.find(' ') == std::string::npos) {
      named.insert(code.substr(0, code.size() - 1));
    }
  }
  std::vector<std::string> problems;
  for (const auto& folder : required) {
    if (!named.count(folder)) problems.push_back("the map does not name " + folder + "/");
  }
  for (const auto& folder : named) {
    if (!exist.count(folder)) problems.push_back("the map names " + folder + "/, not a folder");
  }
  return problems;
}

const fs::path root(TALVERO_SOURCE_DIR);

std::string readRepoFile(const std::string& path) {
  std::ifstream in(root / path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool isSource(const fs::path& path) {
  return path.extension() == ".cpp" || path.extension() == ".h";
}

// The sources and headers of platform/server, by file name.
Names serverFiles() {
  Names out;
  for (const auto& entry : fs::directory_iterator(root / "platform/server")) {
    if (isSource(entry.path())) out.insert(entry.path().filename().string());
  }
  return out;
}

// The repository's folders as the map sees them: every folder but hidden ones and build trees,
// and, of those, the top-level ones and the packages.
struct Folders {
  Names exist, required;
};

Folders repositoryFolders() {
  Folders out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (!it->is_directory()) continue;
    if (name[0] == '.' || (it.depth() == 0 && name.rfind("build", 0) == 0)) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string path = fs::relative(it->path(), root).generic_string();
    out.exist.insert(path);
    const std::string top = path.substr(0, path.find('/'));
    const bool holdsSources = std::any_of(
        fs::directory_iterator(it->path()), fs::directory_iterator(),
        [](const auto& entry) { return entry.is_regular_file() && isSource(entry.path()); });
    if (it.depth() == 0 || (holdsSources && (top == "platform" || top == "core" || top == "src"))) {
      out.required.insert(path);
    }
  }
  return out;
}

TEST(Docs, EveryCodeNameOfTheServerPageIsANameOfTheServer) {
  std::string sources;
  for (const auto& file : serverFiles()) sources += readRepoFile("platform/server/" + file);
  ASSERT_TRUE(hasWord(sources, "Pool"));
  const std::string doc = readRepoFile("docs/server.md");
  ASSERT_FALSE(quotedCode(lines(doc)).empty()) << "docs/server.md is missing or names nothing";
  EXPECT_EQ(nameProblems(doc, sources), std::vector<std::string>{});
}

TEST(Docs, TheServerPageMapsEveryFileOfThePackage) {
  const Names files = serverFiles();
  ASSERT_TRUE(files.count("server.h"));
  EXPECT_EQ(fileMapProblems(readRepoFile("docs/server.md"), "## Where each piece lives", files),
            std::vector<std::string>{});
}

TEST(Docs, TheReadmeMapsEveryFolderAndPackage) {
  const Folders folders = repositoryFolders();
  ASSERT_TRUE(folders.required.count("platform/server") && folders.required.count("tests"));
  EXPECT_EQ(folderMapProblems(readRepoFile("README.md"), "## The folders", folders.required,
                              folders.exist),
            std::vector<std::string>{});
}

// The checks themselves, on small texts: each way of drifting is caught, and a true map passes.
TEST(Docs, TheChecksFindEveryKindOfDrift) {
  const std::string sources = "struct Pool { void park(); unsigned running() const; };";
  const std::string names = "`Pool::park` and `Pool::running()`, and `/proc/<tid>` and `1 s`.";
  const std::string map = "## Where\n\n| file | what |\n|---|---|\n| a.h, a.cpp | one |\n";
  const std::string readme = "## The folders\n\n| `core/` | x |\n| `core/router/` | y |\n## Next\n";
  const Names folders = {"core", "core/router"};
  const struct {
    const char* name;
    std::vector<std::string> problems, expected;
  } cases[] = {
      {"names that are there", nameProblems(names, sources), {}},
      {"a renamed name",
       nameProblems("`Pool::rest`", sources),
       {"`Pool::rest`: rest is no name in the sources"}},
      {"a name only inside a longer one",
       nameProblems("`Poo`", sources),
       {"`Poo`: Poo is no name in the sources"}},
      {"a true file map", fileMapProblems(map, "## Where", {"a.h", "a.cpp"}), {}},
      {"a file the map lacks",
       fileMapProblems(map, "## Where", {"a.h", "a.cpp", "b.cpp"}),
       {"b.cpp is in no row of the map"}},
      {"a file gone",
       fileMapProblems(map, "## Where", {"a.h"}),
       {"the map names a.cpp, which is not there"}},
      {"a true folder map", folderMapProblems(readme, "## The folders", folders, folders), {}},
      {"a package the map lacks",
       folderMapProblems(readme, "## The folders", {"core", "core/router", "core/admin"}, folders),
       {"the map does not name core/admin/"}},
      {"a folder gone",
       folderMapProblems(readme, "## The folders", {"core"}, {"core"}),
       {"the map names core/router/, not a folder"}},
      {"a folder named in another section",
       folderMapProblems(readme + "`src/`\n", "## The folders", {"core", "src"},
                         {"core", "core/router", "src"}),
       {"the map does not name src/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.problems, c.expected) << c.name;
}

}  // namespace
