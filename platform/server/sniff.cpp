// Content sniffing for answers whose handler set no Content-Type, after the WHATWG MIME
// sniffing rules: a fixed table of byte signatures, then text or binary by the bytes seen.
#include <array>
#include <cstdint>

#include "platform/server/response.h"
#include "platform/text/text.h"

namespace platform::server::detail {

namespace {

enum class Kind { html, masked, exact, mp4, text };

struct Signature {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;  // masked only: bits of the data that must match
  bool skipSpace;         // masked only: match from the first non-space byte
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::string_view htmlType = "text/html; charset=utf-8";

const Signature signatures[] = {
    {Kind::html, "<!DOCTYPE HTML", {}, true, htmlType},
    {Kind::html, "<HTML", {}, true, htmlType},
    {Kind::html, "<HEAD", {}, true, htmlType},
    {Kind::html, "<SCRIPT", {}, true, htmlType},
    {Kind::html, "<IFRAME", {}, true, htmlType},
    {Kind::html, "<H1", {}, true, htmlType},
    {Kind::html, "<DIV", {}, true, htmlType},
    {Kind::html, "<FONT", {}, true, htmlType},
    {Kind::html, "<TABLE", {}, true, htmlType},
    {Kind::html, "<A", {}, true, htmlType},
    {Kind::html, "<STYLE", {}, true, htmlType},
    {Kind::html, "<TITLE", {}, true, htmlType},
    {Kind::html, "<B", {}, true, htmlType},
    {Kind::html, "<BODY", {}, true, htmlType},
    {Kind::html, "<BR", {}, true, htmlType},
    {Kind::html, "<P", {}, true, htmlType},
    {Kind::html, "<!--", {}, true, htmlType},
    {Kind::masked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
    {Kind::exact, "%PDF-", {}, false, "application/pdf"},
    {Kind::exact, "%!PS-Adobe-", {}, false, "application/postscript"},
    {Kind::masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16be"},
    {Kind::masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16le"},
    {Kind::masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    {Kind::exact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {Kind::exact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {Kind::exact, "BM", {}, false, "image/bmp"},
    {Kind::exact, "GIF87a", {}, false, "image/gif"},
    {Kind::exact, "GIF89a", {}, false, "image/gif"},
    {Kind::masked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {Kind::exact, "\x89PNG\x0D\x0A\x1A\x0A", {}, false, "image/png"},
    {Kind::exact, "\xFF\xD8\xFF", {}, false, "image/jpeg"},
    {Kind::masked, ".snd", "\xFF\xFF\xFF\xFF", false, "audio/basic"},
    {Kind::masked,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {Kind::masked, "ID3", "\xFF\xFF\xFF", false, "audio/mpeg"},
    {Kind::masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", false, "application/ogg"},
    {Kind::masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false,
     "audio/midi"},
    {Kind::masked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {Kind::masked, "RIFF\x00\x00\x00\x00WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    {Kind::mp4, {}, {}, false, "video/mp4"},
    {Kind::exact, "\x1A\x45\xDF\xA3", {}, false, "video/webm"},
    {Kind::masked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {Kind::exact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {Kind::exact, "OTTO", {}, false, "font/otf"},
    {Kind::exact, "ttcf", {}, false, "font/collection"},
    {Kind::exact, "wOFF", {}, false, "font/woff"},
    {Kind::exact, "wOF2", {}, false, "font/woff2"},
    {Kind::exact, "\x1F\x8B\x08", {}, false, "application/x-gzip"},
    {Kind::exact, "PK\x03\x04", {}, false, "application/zip"},
    {Kind::exact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Kind::exact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {Kind::exact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
    {Kind::text, {}, {}, false, "text/plain; charset=utf-8"},
};

bool isSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// An HTML tag opener, letters compared without case, then a space or ">".
bool matchHtml(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (text::UpperAscii(data[i]) != tag[i]) return false;  // tags are written in capitals
  }
  return data[tag.size()] == ' ' || data[tag.size()] == '>';
}

bool matchMasked(std::string_view data, const Signature& s) {
  if (data.size() < s.mask.size()) return false;
  for (std::size_t i = 0; i < s.mask.size(); ++i) {
    auto d = static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i]);
    if (d != static_cast<unsigned char>(s.pattern[i])) return false;
  }
  return true;
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool matchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t box = 0;
  for (int i = 0; i < 4; ++i) box = box << 8 | static_cast<unsigned char>(data[i]);
  if (box % 4 != 0 || data.size() < box || data.substr(4, 4) != "ftyp") return false;
  for (std::size_t at = 8; at < box; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

bool matchText(std::string_view data) {
  for (char ch : data) {
    auto b = static_cast<unsigned char>(ch);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  std::size_t firstNonSpace = 0;
  while (firstNonSpace < data.size() && isSpace(static_cast<unsigned char>(data[firstNonSpace]))) {
    ++firstNonSpace;
  }
  std::string_view trimmed = data.substr(firstNonSpace);
  for (const Signature& s : signatures) {
    bool matched = false;
    switch (s.kind) {
      case Kind::html:
        matched = matchHtml(trimmed, s.pattern);
        break;
      case Kind::masked:
        matched = matchMasked(s.skipSpace ? trimmed : data, s);
        break;
      case Kind::exact:
        matched = data.substr(0, s.pattern.size()) == s.pattern;
        break;
      case Kind::mp4:
        matched = matchMp4(data);
        break;
      case Kind::text:
        matched = matchText(trimmed);
        break;
    }
    if (matched) return std::string(s.type);
  }
  return "application/octet-stream";
}

}  // namespace platform::server::detail
