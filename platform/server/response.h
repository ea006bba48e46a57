// The answer to one request: the response writer a handler writes to, held whole and framed
// and sent once the handler returns, and the content type sniffed for a body that names none.
// Private to package server; a Response belongs to the thread serving its connection, so it is
// not safe from many threads; DetectContentType is a plain function, safe from any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/server/conn.h"
#include "platform/server/request.h"

namespace platform::server::detail {

// The response writer of one exchange. The whole body is held until the handler returns and
// then sent with its Content-Length.
class Response : public http::ResponseWriter {
 public:
  Response(Conn& conn, Exchange& exchange) : conn_(conn), exchange_(exchange) {}
  http::Headers& Header() override;
  void WriteHeader(int status) override;
  std::size_t Write(std::string_view data) override;

  // The request body went over a limit: answer with "Connection: close" and close.
  void RequestTooLarge();
  // Sends the answer once the handler has returned. Returns whether the connection may carry
  // another request.
  bool Finish();
  // The final status written, 0 while none was.
  int Status() const { return status_; }
  // The body bytes of the answer that Finish sent, its chunks' framing left out.
  std::uint64_t BodyBytes() const { return bodySent_; }

 private:
  // The steps of Finish, in order. `Extra` holds the fields the server adds to the handler's.
  struct Extra;
  bool isHead() const;
  // Gives the body's length when the handler neither declared one nor declared an empty one,
  // and chose no transfer coding.
  void giveLength(Extra& extra, bool hasTransferEncoding);
  // Whether the connection closes after the answer; drains the unread body when it stays.
  void decideClose(Extra& extra);
  void drainBody(std::string& connectionHeader);
  // Content-Type, Date, and the body fields of a status that has no body.
  void settleContentFields(Extra& extra, bool hasTransferEncoding);
  // Content-Length or chunks, by the handler's Transfer-Encoding `te`; true for chunks.
  bool chooseFraming(Extra& extra, const std::string& te);
  // Writes the status line, the fields and the body in one write.
  void send(const Extra& extra, bool chunking);

  Conn& conn_;
  Exchange& exchange_;
  http::Headers header_;
  http::Headers sent_;  // the header as it stood when the status was written
  bool wroteHeader_ = false;
  bool lateCopy_ = false;  // header_ holds a copy of sent_ for changes that go nowhere
  int status_ = 0;
  std::string body_;
  std::int64_t contentLength_ = -1;  // declared by the handler or worked out at the end
  bool noLength_ = false;            // the handler declared an empty length: none is given
  std::int64_t written_ = 0;
  bool closeAfterReply_ = false;
  std::uint64_t bodySent_ = 0;
};

// The MIME type of a body by its first bytes, by the MIME sniffing rules (sniff.cpp).
std::string DetectContentType(std::string_view data);

}  // namespace platform::server::detail
