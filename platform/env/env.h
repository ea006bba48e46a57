/// \file
/// Deployment settings read from the environment. Values are read when asked for and never
/// logged or printed: a failure names the setting, not its value. Safe from many threads once
/// start-up is over (it only reads the environment).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::env {

/// The value of `name`, or `fallback` when it is unset or empty.
std::string Get(std::string_view name, std::string_view fallback);

/// A secret setting: the content of the file named by `name`_FILE (one trailing newline
/// dropped) when that is set, else the value of `name`, else "". An unreadable file is fatal.
std::string Secret(std::string_view name);

/// A duration setting in whole seconds, or `fallback` when unset; a value that is not a
/// positive whole number of seconds is fatal.
std::chrono::seconds Seconds(std::string_view name, std::chrono::seconds fallback);

/// A duration setting in seconds, fractions allowed ("0.5", "60"), or `fallback` when unset; a
/// value that is not a positive number is fatal.
std::chrono::duration<double> FractionalSeconds(std::string_view name,
                                                std::chrono::duration<double> fallback);

/// A size setting in bytes, or `fallback` when unset; a value that is not a positive whole
/// number is fatal.
std::size_t Bytes(std::string_view name, std::size_t fallback);

/// A port setting, 0 to 65535, or `fallback` when unset; anything else is fatal.
int Port(std::string_view name, int fallback);

/// A listen address setting, "host:port" or "[v6 host]:port" (an empty host: every address of
/// the host; port 0: a free one), or "" when unset. A value without a port from 0 to 65535, or
/// with spaces or control bytes, is fatal.
std::string ListenAddress(std::string_view name);

/// An address setting that must be an absolute http or https URL with a host, without spaces
/// or control bytes, or `fallback` when unset; anything else is fatal.
std::string HttpAddress(std::string_view name, std::string_view fallback);

}  // namespace platform::env
