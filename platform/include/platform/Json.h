// A small JSON writer for the tools' structured output (UTF-8 in, UTF-8 out).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ks {

std::string JsonString(std::string_view s);

// Builds one object or array; values are appended already encoded.
class JsonObject {
public:
  JsonObject& add(std::string_view key, std::string_view rawJson);
  JsonObject& str(std::string_view key, std::string_view value) { return add(key, JsonString(value)); }
  JsonObject& num(std::string_view key, int64_t v) { return add(key, std::to_string(v)); }
  JsonObject& num(std::string_view key, double v);
  JsonObject& boolean(std::string_view key, bool v) { return add(key, v ? "true" : "false"); }
  std::string done() const { return "{" + body_ + "}"; }

private:
  std::string body_;
};

class JsonArray {
public:
  JsonArray& add(std::string_view rawJson);
  JsonArray& str(std::string_view v) { return add(JsonString(v)); }
  std::string done() const { return "[" + body_ + "]"; }

private:
  std::string body_;
};

} // namespace ks
