// ksctl settings: the "Config" section of the settings file.
#include "Command.h"
#include "Json.h"

#include "Common/KsError.h"
#include "Common/uAppSettings.h"
#include "platform/Text.h"

#include <iostream>

namespace ksctl {
namespace {

// With a KEY, prints that one setting as bare text on one line; without one, prints every property
// as a single JSON object. In both paths ProxyPassword is replaced by a ProxyPasswordSet flag that
// is true when it is non-empty. The property's kind picks the variant alternative read from
// PropValue: String reads std::string, Float reads double, and every other kind reads int64_t.
int Get(Args& a) {
  std::string key = a.hasNext() ? a.next("KEY") : std::string();
  a.done();
  ks::TKsHmSettings s;
  // An empty key, meaning no KEY argument, falls through to the whole-object listing below.
  if (!key.empty()) {
    const ks::PropDef* p = s.FindProperty(key);
    if (!p) throw Failure{"Unknown setting: " + key};
    ks::PropValue v = p->get(s);
    if (p->name == "ProxyPassword") // never printed
      std::cout << JsonObject().boolean("ProxyPasswordSet", !std::get<std::string>(v).empty()).done() << "\n";
    else if (p->kind == ks::PropKind::String)
      std::cout << std::get<std::string>(v) << "\n";
    else if (p->kind == ks::PropKind::Float)
      std::cout << ks::FloatToText(std::get<double>(v)) << "\n";
    else
      std::cout << std::get<int64_t>(v) << "\n";
    return 0;
  }
  // Same kind-to-type choice as the single-key path, but numbers stay JSON numbers and strings are
  // escaped by JsonObject instead of printed raw.
  JsonObject o;
  for (const auto& p : s.Properties()) {
    ks::PropValue v = p.get(s);
    if (p.name == "ProxyPassword")
      o.boolean("ProxyPasswordSet", !std::get<std::string>(v).empty()); // never printed
    else if (p.kind == ks::PropKind::String)
      o.str(p.name, std::get<std::string>(v));
    else if (p.kind == ks::PropKind::Float)
      o.num(p.name, std::get<double>(v));
    else
      o.num(p.name, std::get<int64_t>(v));
  }
  std::cout << o.done() << "\n";
  return 0;
}
Registration regGet("settings get", "settings get [KEY]", Get);

// KEY and VALUE are both required. VALUE is converted by the property's kind, applied to the
// in-memory settings, and only that one property is saved by name. An unknown key fails before
// anything is written.
int Set(Args& a) {
  std::string key = a.next("KEY"), value = a.next("VALUE");
  a.done();
  ks::TKsHmSettings s;
  const ks::PropDef* p = s.FindProperty(key);
  if (!p) throw Failure{"Unknown setting: " + key};
  if (p->kind == ks::PropKind::String) {
    bool parentField = p->name == "ParentFirstName" || p->name == "ParentLastName" || p->name == "ParentEmail";
    // The limit counts bytes after conversion to code page 1250, which is what is stored, not
    // UTF-8 bytes. The message reports that converted length.
    if (parentField && ks::utf8ToCp1250(value).size() > ks::TKsHmSettings::kParentFieldMax)
      throw Failure{key + " holds at most " + std::to_string(ks::TKsHmSettings::kParentFieldMax) + " characters, not " +
                    std::to_string(ks::utf8ToCp1250(value).size())};
    p->set(s, ks::PropValue(value));
  }
  else if (p->kind == ks::PropKind::Float)
    p->set(s, ks::PropValue(ks::TextToFloat(value)));
  else {
    int64_t v = ks::TextToInt(value);
    // Enumeration values are range-checked here: Skin takes 0, 1 or 2, and every other enumeration
    // takes 0 or 1. For example, Skin 3 or any enumeration given -1 is a usage error.
    if (p->kind == ks::PropKind::Enumeration && (v < 0 || v > (p->name == "Skin" ? 2 : 1)))
      throw UsageError{key + " takes " + (p->name == "Skin" ? "0..2" : "0 or 1")};
    p->set(s, ks::PropValue(v));
  }
  // Runs only after set succeeded, so a rejected value leaves the stored setting unchanged.
  s.SaveProperty(p->name);
  return 0;
}
Registration regSet("settings set", "settings set KEY VALUE", Set);

} // namespace
} // namespace ksctl
