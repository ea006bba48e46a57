// An in-memory ResponseWriter for handler tests: records the header fields, the status and the
// body that a handler writes, as a client would see them. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace tests::support {

class Recorder : public platform::http::ResponseWriter {
 public:
  platform::http::Headers& Header() override { return header_; }
  // The first status written wins; the header fields are fixed at that moment.
  void WriteHeader(int status) override;
  // Writes status 200 first when no status was written.
  std::size_t Write(std::string_view data) override;

  bool WroteHeader() const { return wrote_; }
  // The status written, 0 while none was.
  int Code() const { return code_; }
  // The header fields as sent with the status; the live ones while no status was written.
  const platform::http::Headers& SentHeader() const { return WroteHeader() ? sent_ : header_; }
  const std::string& Body() const { return body_; }

 private:
  platform::http::Headers header_;
  platform::http::Headers sent_;
  bool wrote_ = false;
  int code_ = 0;
  std::string body_;
};

}  // namespace tests::support
