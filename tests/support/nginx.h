// nginx as a child of a test, serving the deployment's site (deploy/nginx/talvero-api.conf)
// made fit for loopback: its public port and its replicas' ports are the test's, and every
// file nginx writes is in a scratch directory of its own. Made, used and destroyed by one
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"
#include "support/command.h"
#include "support/process.h"

namespace tests::support {

// What a test changes in the deployment's site.
struct SiteOnLoopback {
  int port = 0;                   // nginx's own, on 127.0.0.1
  std::vector<int> replicaPorts;  // one upstream server each, on 127.0.0.1
  bool upstreamKeepAlive = true;  // false drops the upstream's keepalive directives
  std::string upstreamIdle;       // keepalive_timeout's value when set, such as "500ms"
};

// The site `conf` with the changes of `loopback`: every upstream server line becomes one per
// replica port with the first line's parameters, the listen line listens on 127.0.0.1. Fails
// when `conf` lacks a line that is to change.
platform::result::Result<std::string> RenderSite(std::string_view conf,
                                                 const SiteOnLoopback& loopback);

// Whether nginx takes `site` inside its http block (nginx -t); fails with what nginx said.
platform::result::Status CheckSite(const std::string& site);

class Nginx {
 public:
  // Starts nginx in the foreground, a master and four workers, with `site` inside its http
  // block, and waits until its `port` takes connections; see Ready.
  Nginx(const std::string& site, int port);
  // Stops nginx.
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // True once nginx takes connections; otherwise Failure says why.
  bool Ready() const { return failure_.empty(); }
  const std::string& Failure() const { return failure_; }
  // nginx's error log so far.
  std::string ErrorLog() const;

 private:
  ScratchDir dir_;
  Process process_;
  std::string failure_;
};

}  // namespace tests::support
