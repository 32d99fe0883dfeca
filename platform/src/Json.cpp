/*
 * Builds JSON text by hand: JsonString quotes and escapes a string, while JsonObject and JsonArray
 * add comma-separated members to a body. Values passed to add must already be encoded JSON.
 */
#include "platform/Json.h"

#include <cstdio>

namespace ks {

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out + "\"";
}

JsonObject& JsonObject::add(std::string_view key, std::string_view rawJson) {
  if (!body_.empty()) body_ += ",";
  body_ += JsonString(key) + ":" + std::string(rawJson);
  return *this;
}

JsonObject& JsonObject::num(std::string_view key, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return add(key, buf);
}

JsonArray& JsonArray::add(std::string_view rawJson) {
  if (!body_.empty()) body_ += ",";
  body_ += rawJson;
  return *this;
}

} // namespace ks
