#include "src/cli/cli.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fmt/fmt.h"
#include "platform/text/text.h"
#include "platform/version/version.h"

namespace src::cli {

namespace {

constexpr std::string_view usage = "Usage: talvero-api [--help | --version]\n";
constexpr std::string_view tryHelp = "Run talvero-api --help for the options and settings.\n";

// Help lines end by this column; the settings' meanings are wrapped to fit.
constexpr std::size_t width = 100;
constexpr std::string_view indent = "      ";

// `text` as indented lines that end by `width`, broken at spaces.
void appendWrapped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    std::size_t room = width - indent.size();
    std::size_t cut = text.size();
    if (cut > room) {
      cut = text.rfind(' ', room);
      if (cut == std::string_view::npos || cut == 0) cut = text.find(' ');
      if (cut == std::string_view::npos) cut = text.size();
    }
    out.append(indent).append(text.substr(0, cut)).append("\n");
    text.remove_prefix(cut);
    text = platform::text::Trim(text, " ");
  }
}

// What is wrong with the arguments, in one line. An argument may be a value typed by mistake,
// a password among them, so only an option's name is shown (never what follows its "="), and
// an operand is not shown at all.
std::string refusal(const std::vector<std::string_view>& args) {
  if (args.size() > 1) {
    return "takes one argument at most, got " + std::to_string(args.size());
  }
  std::string_view arg = args.front();
  if (arg.empty() || arg.front() != '-') return "unexpected operand (not shown)";
  std::size_t eq = arg.find('=');
  std::string line = "unknown option " + platform::text::Quote(arg.substr(0, eq));
  if (eq != std::string_view::npos) line += " (its value not shown)";
  return line;
}

// The text --help prints: the usage, the options and the settings table; names, meanings and
// defaults only, never a value of the environment.
std::string help(const PortSetting& listenPort) {
  std::string out(usage);
  out += "\n";
  out += "Serves the talvero API: JSON over HTTP on TCP port " +
         std::to_string(listenPort.fallback) + ". With no argument it starts; every\n";
  out +=
      "setting is read from the environment and checked at start-up, and one that does not parse\n"
      "ends it with status 1 and a line that names the setting, never its value.\n";
  out += "\nOptions:\n";
  out += "  --help      print this text and exit\n";
  out += "  --version   print the version and exit\n";
  out += "\nSettings (environment variables):\n";
  for (const platform::env::Row& row : Settings(listenPort)) {
    out.append("  ").append(row.names).append("\n");
    appendWrapped(out, row.meaning);
    out.append(indent).append("default: ").append(row.fallback).append("\n");
  }
  out +=
      "\nThe outbound client also honours HTTP_PROXY, HTTPS_PROXY and NO_PROXY (and their\n"
      "lower-case forms).\n";
  return out;
}

}  // namespace

// The answers are written straight to the descriptors: the output writers have not started.
std::optional<int> Handle(int argc, const char* const* argv, const PortSetting& listenPort) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return std::nullopt;
  if (args.size() == 1 && args.front() == "--version") {
    platform::fmt::WriteAll(STDOUT_FILENO, "talvero-api " + platform::version::Text() + "\n");
    return 0;
  }
  if (args.size() == 1 && args.front() == "--help") {
    platform::fmt::WriteAll(STDOUT_FILENO, help(listenPort));
    return 0;
  }
  platform::fmt::WriteAll(STDERR_FILENO, "talvero-api: " + refusal(args) + "\n" +
                                             std::string(usage) + std::string(tryHelp));
  return 2;
}

}  // namespace src::cli
