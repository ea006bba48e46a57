// The outbound address parser, with both option sets. The input's first byte picks the options
// (its low bit: the request-target options), the rest is the text. The properties: an address
// written out reads back as the same address and writes out the same again; a request target's
// path and query, written as a request line carries them, read back the same; the written
// forms never hold a control byte; and a path from the root without "#" reads the same
// either way.
#include "platform/url/url.h"
#include "fuzz/fuzz.h"
#include "platform/text/text.h"

namespace {

namespace url = platform::url;
using fuzz::Require;

// The parts of an address as they mean, the path decoded.
std::string meaning(const url::Address& a) {
  const auto path = platform::text::PercentDecode(a.path);
  std::string out = "scheme=" + a.scheme + "\nopaque=" + a.opaque + "\nhost=" + a.host +
                    "\npath=" + (path ? *path : "(undecodable) " + a.path) +
                    "\nquery=" + (a.forceQuery ? "?" : "") + a.rawQuery +
                    "\nfragment=" + a.fragment + "\nomitHost=" + (a.omitHost ? "1" : "0");
  if (a.hasUser) out += "\nuser=" + a.username;
  if (a.hasPassword) out += "\npassword=" + a.password;
  return out;
}

void noControls(const std::string& s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    Require(u >= 0x20 && u != 0x7f, "a written form holds no control byte", s);
  }
}

void checkAddress(std::string_view raw) {
  const auto a = url::Parse(raw);
  if (!a) return;
  url::Address expected = *a;
  if (expected.hasPassword) expected.password = "***";  // the written form hides it
  const std::string written = a->Redacted();
  noControls(written);
  noControls(a->WithoutUserinfo());
  noControls(a->RequestUri());
  const auto again = url::Parse(written);
  Require(again.ok(), "a written address parses again", written + "\n" + again.error());
  url::Address read = *again;
  // A relative path whose first segment holds a colon is written after "./", so that the
  // segment does not read as a scheme; it names the same place.
  if (expected.scheme.empty() && expected.host.empty() && !expected.hasUser &&
      written.rfind("./", 0) == 0 && a->EscapedPath().rfind("./", 0) != 0) {
    read.path.erase(0, 2);
  }
  Require(meaning(read) == meaning(expected), "a written address reads back the same",
          written + "\n" + meaning(expected) + "\n--\n" + meaning(read));
  Require(again->Redacted() == written, "a written address writes out the same again", written);
  (void)a->CanonicalHostPort();
  (void)url::RedactText(raw);
}

void checkTarget(std::string_view raw) {
  const auto a = url::Parse(raw, url::RequestTarget);
  if (!a) return;
  if (!a->opaque.empty()) return;  // no request line carries an opaque address
  const std::string line = a->RequestUri();
  const auto again = url::Parse(line, url::RequestTarget);
  Require(again.ok(), "a request line's target parses again", line + "\n" + again.error());
  const auto path = platform::text::PercentDecode(a->path);
  const auto pathAgain = platform::text::PercentDecode(again->path);
  Require(
      path.ok() && pathAgain.ok() && (*pathAgain == *path || (path->empty() && *pathAgain == "/")),
      "a request line's path reads back the same", line);
  Require(again->rawQuery == a->rawQuery && again->forceQuery == a->forceQuery,
          "a request line's query reads back the same", line);

  // A path from the root (not "//") without "#" is read the same by both option sets.
  if (raw.size() >= 1 && raw[0] == '/' && raw.substr(0, 2) != "//" &&
      raw.find('#') == std::string_view::npos) {
    const auto other = url::Parse(raw);
    Require(other.ok() && meaning(*other) == meaning(*a), "both option sets read a path alike",
            std::string(raw));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view raw = fuzz::AsText(data + 1, size - 1);
  if (data[0] & 1) {
    checkTarget(raw);
  } else {
    checkAddress(raw);
  }
  return 0;
}
