// Declared property tables: each persistent class lists its stored properties
// (name, kind, accessors) in declaration order, base class first. The INI and
// registry persistence and the INI-text objects walk these tables.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace ks {

enum class PropKind { Integer, Char, Enumeration, Set, Float, String, Other };
using PropValue = std::variant<int64_t, double, std::string>;

class TPersistent;

struct PropDef {
  std::string name;
  PropKind kind;
  std::function<PropValue(const TPersistent&)> get;
  std::function<void(TPersistent&, const PropValue&)> set;
};
using PropList = std::vector<PropDef>;

class TPersistent {
public:
  virtual ~TPersistent() = default;
  virtual const PropList& Properties() const {
    static const PropList none;
    return none;
  }
  const PropDef* FindProperty(const std::string& name) const;
};

inline bool IsOrdinal(PropKind k) {
  return k == PropKind::Integer || k == PropKind::Char || k == PropKind::Enumeration || k == PropKind::Set;
}

// Table builders for plain data members.
template <class T, class M> PropDef OrdinalProp(std::string name, M T::*m, PropKind kind = PropKind::Integer) {
  return {std::move(name), kind,
          [m](const TPersistent& o) { return PropValue(static_cast<int64_t>(static_cast<const T&>(o).*m)); },
          [m](TPersistent& o, const PropValue& v) { static_cast<T&>(o).*m = static_cast<M>(std::get<int64_t>(v)); }};
}
template <class T> PropDef BoolProp(std::string name, bool T::*m) {
  return OrdinalProp<T, bool>(std::move(name), m, PropKind::Enumeration);
}
template <class T> PropDef StrProp(std::string name, std::string T::*m) {
  return {std::move(name), PropKind::String,
          [m](const TPersistent& o) { return PropValue(static_cast<const T&>(o).*m); },
          [m](TPersistent& o, const PropValue& v) { static_cast<T&>(o).*m = std::get<std::string>(v); }};
}
template <class T> PropDef FloatProp(std::string name, double T::*m) {
  return {std::move(name), PropKind::Float,
          [m](const TPersistent& o) { return PropValue(static_cast<const T&>(o).*m); },
          [m](TPersistent& o, const PropValue& v) { static_cast<T&>(o).*m = std::get<double>(v); }};
}

// A derived class's table: the base's entries, then its own.
inline PropList ExtendProps(const PropList& base, PropList own) {
  PropList all = base;
  all.insert(all.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  return all;
}

// Ordinal text conversions shared by the persistence code.
std::string OrdinalToText(int64_t v);
// Decimal number as a locale-neutral text, 15 significant digits.
std::string FloatToText(double v);
// Accepts "." or "," as the decimal separator; throws EKsError on bad text.
double TextToFloat(const std::string& text);
// Throws EKsError ("'x' is not a valid integer value") on bad text.
int64_t TextToInt(const std::string& text);

} // namespace ks
