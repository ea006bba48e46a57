// The query, form and media-type parser. The input is four fields cut at NUL bytes: the method,
// the Content-Type (absent when empty), the raw query and the body. The properties: the form
// holds exactly the body's values (when the body is read as a form) and then the query's, as
// ParseQuery gives them; its message is the body's failure before the query's; and values
// written back as a query parse to the same values.
#include "platform/form/form.h"
#include "fuzz/fuzz.h"
#include "platform/text/text.h"

namespace {

namespace form = platform::form;
namespace http = platform::http;
using fuzz::Require;

// `s` written so that ParseQuery reads it back unchanged.
std::string escape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (platform::text::IsAlpha(c) || platform::text::IsDigit(c) || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      platform::text::AppendHex(out, static_cast<unsigned char>(c), 2, true);
    }
  }
  return out;
}

std::string written(const form::Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      if (!out.empty()) out += '&';
      out += escape(key) + "=" + escape(value);
    }
  }
  return out;
}

void append(form::Values& to, const form::Values& from) {
  for (const auto& [key, list] : from) to[key].insert(to[key].end(), list.begin(), list.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::Fields(fuzz::AsText(data, size), '\0', 4);
  http::Request r;
  r.method = std::string(fields[0]);
  if (!fields[1].empty()) r.headers.Set("Content-Type", std::string(fields[1]));
  r.rawQuery = std::string(fields[2]);
  r.body = std::make_shared<http::StringBody>(std::string(fields[3]));

  form::Values got;
  const std::string message = form::ParseForm(r, got);

  form::Values fromQuery;
  const auto query = form::ParseQuery(fields[2], fromQuery);
  form::Values fromBody;
  const auto body = form::ParseQuery(fields[3], fromBody);
  const bool hasBody = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";

  form::Values both = fromBody;
  append(both, fromQuery);
  const std::string bodyFirst = body ? query.error() : body.error();
  if (!hasBody) {
    Require(got == fromQuery, "without a body the form is the query's values");
    Require(message == query.error(), "without a body the message is the query's");
  } else if (fields[1] == "application/x-www-form-urlencoded" ||
             fields[1] == "application/x-www-form-urlencoded; charset=utf-8") {
    Require(got == both, "a form body's values come first, then the query's");
    Require(message == bodyFirst, "the body's failure comes before the query's");
  } else {
    // Whether the body is read depends on its media type: either way the form is one of the
    // two, and a failure of either is never lost.
    Require(got == both || got == fromQuery, "the form is the body's values, then the query's");
    if (got != fromQuery) Require(!message.empty() || (body && query), "a body failure is kept");
    if (message.empty()) Require(query.ok(), "a query failure is kept");
  }

  form::Values again;
  const auto reread = form::ParseQuery(written(got), again);
  Require(reread.ok() && again == got, "values written as a query read back the same");
  return 0;
}
