// The decoder of an answer the helper asked to have gzip-encoded, fed the body as it arrives.
// Private to package curl; one decoder belongs to one transfer.
#pragma once

#include <zlib.h>

#include <string_view>

#include "platform/result/result.h"
#include "src/lib/curl/body.h"

namespace src::lib::curl {

// Members are read one after another, as the common clients read them; anything after the last
// one that is not a gzip member is an error.
class Gunzip {
 public:
  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Appends what `in` decodes to onto `body`. Fails, with the bytes decoded so far kept, when
  // the stream is broken or the decoded body does not fit its bounds (Body::Append).
  platform::result::Status Feed(std::string_view in, Body* body);

  // Whether the body ended between members (or was empty), not inside one.
  bool Complete() const { return !inMember_; }

 private:
  void watchHeader();

  z_stream z_{};
  gz_header head_{};
  bool ready_ = false;
  bool inMember_ = false;
  bool ended_ = false;
};

}  // namespace src::lib::curl
