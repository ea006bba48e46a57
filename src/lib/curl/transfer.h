// One request of a call sent with libcurl through the pool of connections, and its answer
// read. Private to package curl; each call runs its own transfers, so this is safe from many
// threads.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/result/result.h"
#include "src/lib/curl/body.h"
#include "src/lib/curl/request.h"

namespace src::lib::curl {

using Clock = std::chrono::steady_clock;

// An answer's header fields in the order they came, each name as sent and its value trimmed.
using Fields = std::vector<std::pair<std::string, std::string>>;

struct HopAnswer {
  long status = 0;
  bool hasLocation = false;  // a "Location" with a value came with it
  std::string location;
  Fields fields;  // the final answer's header block
  Body body;
  // How reading the body ended; on failure `body` holds the bytes read so far.
  platform::result::Status bodyRead;
};

class Pool;

// Sends `hop` on a connection of `pool` and reads its answer, its body within `bounds`. Fails
// with no answer when the request cannot be sent or no final header block arrived before
// `deadline`.
platform::result::Result<HopAnswer> sendHop(const Hop& hop, Clock::time_point deadline,
                                            Bounds bounds, Pool& pool);

}  // namespace src::lib::curl
