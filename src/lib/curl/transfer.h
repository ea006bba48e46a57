// One request of a call sent with libcurl through the pool of connections, and its answer
// read. Private to package curl; each call runs its own transfers, so this is safe from many
// threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/result/result.h"
#include "src/lib/curl/request.h"

namespace src::lib::curl {

using Clock = std::chrono::steady_clock;

struct Answer {
  long status = 0;
  bool hasLocation = false;  // a "Location" with a value came with it
  std::string location;
  std::string body;
  // How reading the body ended; on failure `body` holds the bytes read so far.
  platform::result::Status bodyRead;
};

// Sends `hop` and reads its answer, stopping the body at `maxBody` bytes. Fails with no answer
// when the request cannot be sent or no final header block arrived before `deadline`.
platform::result::Result<Answer> sendHop(const Hop& hop, Clock::time_point deadline,
                                         size_t maxBody);

}  // namespace src::lib::curl
