// zlib inflates with gzip framing only, member by member; the header record tells a stream
// that is not gzip at all from one that breaks later.
#include "src/lib/curl/gunzip.h"

namespace src::lib::curl {

using platform::result::Fail;
using platform::result::Status;

Gunzip::Gunzip() {
  ready_ = inflateInit2(&z_, 15 + 16) == Z_OK;  // gzip framing only
  if (ready_) watchHeader();
}

Gunzip::~Gunzip() {
  if (ready_) inflateEnd(&z_);
}

Status Gunzip::Feed(std::string_view in, Body* body) {
  if (!ready_) return Fail("gzip: out of memory");
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  char chunk[16 << 10];
  do {
    if (ended_) {
      if (z_.avail_in == 0) break;
      inflateReset(&z_);
      watchHeader();
      ended_ = false;
    }
    inMember_ = true;
    z_.next_out = reinterpret_cast<Bytef*>(chunk);
    z_.avail_out = sizeof chunk;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    const size_t got = sizeof chunk - z_.avail_out;
    if (Status appended = body->Append({chunk, got}); !appended) return appended;
    if (rc == Z_STREAM_END) {
      ended_ = true;
      inMember_ = false;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      if (head_.done != 1) return Fail("gzip: invalid header");  // -1: not gzip at all
      return Fail(std::string("gzip: ") + (z_.msg != nullptr ? z_.msg : "corrupt input"));
    }
  } while (z_.avail_in > 0 || z_.avail_out == 0);
  return {};
}

// inflateReset forgets the header record, so it is handed over again for each member.
void Gunzip::watchHeader() {
  head_ = {};
  inflateGetHeader(&z_, &head_);
}

}  // namespace src::lib::curl
