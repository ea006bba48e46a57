// The JSON writer over arbitrary strings. The input is pieces (fuzz::Pieces): keys and values
// of an object, each value also an item of an array and Quote on its own. The properties: the
// output is always one JSON value by the syntax check, valid UTF-8 throughout, free of raw
// controls and of "<", ">", "&", U+2028 and U+2029; and the reader (on RapidJSON) gives back
// every string, each byte outside UTF-8 as U+FFFD.
#include <map>

#include "fuzz/fuzz.h"
#include "platform/json/json.h"
#include "platform/json/reader.h"

namespace {

namespace json = platform::json;
using fuzz::Require;

void checkText(const std::string& out) {
  Require(json::Check(out).ok(), "the writer's output is JSON", json::Check(out).error());
  Require(fuzz::ValidUtf8(out), "the writer's output is UTF-8");
  for (const char c : out) {
    const auto u = static_cast<unsigned char>(c);
    Require(u >= 0x20 && c != '<' && c != '>' && c != '&', "no raw control or markup");
  }
  Require(out.find("\xE2\x80\xA8") == std::string::npos &&
              out.find("\xE2\x80\xA9") == std::string::npos,
          "no raw line or paragraph separator");
}

json::Record valueRecord(std::string& slot) { return {"Item", {json::TextField("v", slot)}}; }

struct Item {
  std::string v;
};

json::Record itemRecord(Item& item) { return {"Item", {json::TextField("v", item.v)}}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> pieces = fuzz::Pieces(fuzz::AsText(data, size));

  // Quote alone, read back as the value of a one-field object.
  for (const std::string_view s : pieces) {
    const std::string quoted = json::Quote(s);
    checkText(quoted);
    std::string slot;
    const auto decoded = json::Decode("{\"v\":" + quoted + "}", valueRecord(slot));
    Require(decoded.ok(), "a quoted string reads back", decoded.error());
    Require(slot == fuzz::Utf8Replaced(s), "a quoted string reads back the same");
  }

  // An object of the pieces as key/value pairs, and an array of the values, at "items".
  json::Writer w;
  w.BeginObject();
  std::map<std::string, std::string> last;  // each key's last value, as the reader keeps it
  std::vector<std::string> values;
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    const std::string key = fuzz::Utf8Replaced(pieces[i]);
    if (key == "items") continue;
    w.Key(pieces[i]);
    w.String(pieces[i + 1]);
    last[key] = fuzz::Utf8Replaced(pieces[i + 1]);
  }
  w.Key("items");
  w.BeginArray();
  for (const std::string_view s : pieces) {
    w.BeginObject();
    w.Key("v");
    w.String(s);
    w.EndObject();
    values.push_back(fuzz::Utf8Replaced(s));
  }
  w.Null();
  w.EndArray();
  w.EndObject();
  checkText(w.Text());

  std::map<std::string, std::string> slots;
  std::vector<Item> items;
  json::Record record{"Doc", {}};
  for (const auto& [key, value] : last) record.fields.push_back(json::TextField(key, slots[key]));
  record.fields.push_back(json::ListField("items", "Item", items, itemRecord));
  const auto decoded = json::Decode(w.Text(), record);
  Require(decoded.ok(), "the written document reads back", decoded.error());
  Require(slots == last, "every key's value reads back");
  Require(items.size() == values.size() + 1, "every item reads back, the null one too");
  for (std::size_t i = 0; i < values.size(); ++i) {
    Require(items[i].v == values[i], "an item's value reads back the same");
  }
  return 0;
}
