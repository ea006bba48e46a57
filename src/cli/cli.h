// The command line of talvero-api: the table of the settings it reads, which main reads through,
// --help prints and the README's settings table follows, and the answer to the arguments it was
// started with. Holds no state; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env/env.h"

namespace src::cli {

// The settings of the service itself. Those of the packages it builds on are declared in them
// (the outbound calls', the shutdown's, the admin listener's); the table lists both.
extern const platform::env::Setting<platform::env::Text> Host;
extern const platform::env::Setting<platform::env::Secret> DbPassword;
extern const platform::env::Setting<platform::env::Port> DbPort;
extern const platform::env::Setting<platform::env::Switch> DbRequired;
// Its default is made of the host's value: read it with ReadOr(UserDataEndpoint(host)).
extern const platform::env::Setting<platform::env::HttpAddress> UserDataUrl;
extern const platform::env::Setting<platform::env::Seconds> ReadHeaderTimeout;
extern const platform::env::Setting<platform::env::Seconds> IdleTimeout;
// Counts of the server's: a thread count past 65536 or a request count past a million is no
// bound a host could hold.
using WorkerCount = platform::env::Count<1, 65536>;
using RequestCount = platform::env::Count<1, 1 << 20>;
extern const platform::env::Setting<WorkerCount> MaxWorkers;
extern const platform::env::Setting<RequestCount> MaxInFlight;
extern const platform::env::Setting<platform::env::FractionalSeconds> StdoutTimeout;

// The user-data endpoint on the deployment's `host`: UserDataUrl's default.
std::string UserDataEndpoint(std::string_view host);

// The listen port's setting, whose default is the service's own port: main declares it, beside
// that port.
using PortSetting = platform::env::Setting<platform::env::Port>;

// Every setting the service reads from its environment, in the order --help lists them.
std::vector<platform::env::Row> Settings(const PortSetting& listenPort);

// Answers the arguments before any start-up work: with none it returns nothing and the service
// starts; "--version" and "--help" print to standard output and give 0; anything else prints a
// one-line error and the usage to standard error and gives 2. The result is the exit status.
// --help names `listenPort`'s default as the service's port.
std::optional<int> Handle(int argc, const char* const* argv, const PortSetting& listenPort);

}  // namespace src::cli
