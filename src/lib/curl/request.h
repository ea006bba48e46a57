// One request of a call as libcurl is told it: the method, the body and the header set on the
// wire, and the checks a request passes before any connection is made. Private to package
// curl. The functions are pure and safe from many threads; a HeaderList belongs to the one
// transfer it is set on.
#pragma once

#include <curl/curl.h>

#include <map>
#include <optional>
#include <string>

#include "platform/result/result.h"
#include "platform/url/url.h"

namespace src::lib::curl {

using HeaderMap = std::map<std::string, std::string>;  // canonical name -> value

// One request of the chain: the first, or a redirect's follow-up.
struct Hop {
  platform::url::Address url;
  std::string method;
  const std::optional<std::string>* body = nullptr;  // the call's body, or none
  std::string contentType;  // sent with the body when the caller's headers name none
  HeaderMap headers;        // the caller's, as carried on this hop
};

// Whether `headers` names `name`, with any value.
bool present(const HeaderMap& headers, const std::string& name);

// Header lines in libcurl's list, freed with it.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList();
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // Sends `name` with `value`, an empty one included.
  void Add(const std::string& name, const std::string& value);
  // Keeps libcurl from sending its own `name` header.
  void Remove(const std::string& name);
  curl_slist* List() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Checks that need no connection (header names and values, scheme, host), in the order the
// common web clients make them.
platform::result::Status checkSendable(const Hop& hop);

// Whether the request asks for gzip, and so decodes it: only when the caller left the
// encoding to the helper.
bool asksForGzip(const Hop& hop);

// Sets method, body and headers of `hop` on `h`; the lists must live until the transfer ends.
void setRequest(CURL* h, const Hop& hop, bool gzip, HeaderList* headers, HeaderList* proxyHeaders);

}  // namespace src::lib::curl
