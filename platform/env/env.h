// Deployment settings read from the environment. Values are read when asked for and never
// logged or printed: a failure names the setting, not its value. Safe from many threads once
// start-up is over (it only reads the environment).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace platform::env {

// The value of `name`, or `fallback` when it is unset or empty.
std::string Get(std::string_view name, std::string_view fallback);

// A secret setting: the content of the file named by `name`_FILE (one trailing newline
// dropped) when that is set, else the value of `name`, else "". An unreadable file is fatal.
std::string Secret(std::string_view name);

// A duration setting in whole seconds, or `fallback` when unset; a value that is not a
// positive whole number of seconds is fatal.
std::chrono::seconds Seconds(std::string_view name, std::chrono::seconds fallback);

}  // namespace platform::env
