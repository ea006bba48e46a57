// The demo user-data service that the end-to-end tests start, and the line the sample
// controller prints for its demo user "bruno". Inline, since the programs' paths are the test
// executables' own definitions; the rest of what those tests share is in support/app.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/app.h"
#include "support/service.h"

namespace tests::support {

inline const std::string BrunoLine =
    "&{UserId:17 Email:bruno@example.com Name:Bruno Lima Username:bruno Token: UrlToken: "
    "Avatar: Language:en Errors:[]}\n";

// The build's demo user-data service, serving the repository's demo users on a port of its own.
inline std::unique_ptr<Service> StartDemoUserData() {
  return std::make_unique<Service>(
      TALVERO_USER_DATA_BINARY,
      std::vector<std::string>{"TALVERO_USER_DATA_FILE=" TALVERO_SOURCE_DIR
                               "/tools/user-data/users.json"},
      "TALVERO_USER_DATA_PORT");
}

// The user-data endpoint on loopback port `port`, as TALVERO_USER_DATA_URL takes it.
inline std::string UserDataUrl(int port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/api/sign/user_data";
}

}  // namespace tests::support
