// The command line of talvero-api: the table of the settings it reads, which --help prints and
// the README's settings table follows, and the answer to the arguments it was started with.
// Holds no state; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace src::cli {

// One row of the settings table: the variables it names (one, or a few that go together,
// written "A / B" or "A, B"), what they mean and the value that holds when they are unset.
struct Setting {
  std::string_view Names;
  std::string_view Meaning;
  std::string_view Default;
};

// Every setting the service reads from its environment, in the order --help lists them.
std::span<const Setting> Settings();

// Answers the arguments before any start-up work: with none it returns nothing and the service
// starts; "--version" and "--help" print to standard output and give 0; anything else prints a
// one-line error and the usage to standard error and gives 2. The result is the exit status.
std::optional<int> Handle(int argc, const char* const* argv);

}  // namespace src::cli
