/*
 * Keeps a registry-style tree of keys and named string values, with one text hive file per hive or
 * per user inside a directory. Key paths are normalized and looked up case-insensitively through
 * folded map keys, while the spelling first written is kept for output. Each reader loads the
 * whole file on every call. Each writer goes through modify, which locks the directory, loads the
 * file, changes the map in memory and saves the whole file again. A file holds bracketed key
 * paths, each followed by quoted name=data lines.
 */
#include "platform/Registry.h"

#include "platform/FileUtil.h"
#include "platform/Root.h"
#include "platform/Text.h"

#include <map>
#include <stdexcept>

namespace ks {
namespace {

// The name keeps the caller's spelling for listings, while the map holding it is keyed by the
// folded name.
struct Value {
  std::string name, data;
};
struct Key {
  std::string name; // as first written
  std::map<std::string, Value> values; // by folded name
};
using HiveData = std::map<std::string, Key>; // by folded path

// Lower-cases UTF-8 so that "Software" and "SOFTWARE" reach the same entry; every map lookup goes
// through this.
std::string fold(std::string_view s) { return utf8Lower(s); }

// Turns forward slashes into backslashes, collapses runs of separators and drops leading and
// trailing ones, so "/Software//Foo/" becomes "Software\Foo". Input made only of separators yields
// an empty string, which callers treat as the hive root.
std::string normalizeKey(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '/') c = '\\';
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// Escapes backslash, quote, newline, CR and tab so that a name or value stays on one line. unquote
// reverses exactly these, and turns any other escaped character into itself.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
    case '\\': out += "\\\\"; break;
    case '"': out += "\\\""; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: out += c;
    }
  }
  return out + "\"";
}

// Reads a quoted string at s[i] (which must be '"'); advances i past it.
bool unquote(std::string_view s, size_t& i, std::string& out) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  out.clear();
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') return true;
    if (c == '\\' && i < s.size()) {
      char e = s[i++];
      out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    } else {
      out += c;
    }
  }
  // Reaching the end without a closing quote fails, so load drops a truncated line.
  return false;
}

void addKey(HiveData& h, const std::string& path) {
  // Parents exist whenever a child does.
  size_t pos = 0;
  while (true) {
    size_t next = path.find('\\', pos);
    // For "A\B\C" this ensures "A", "A\B" and "A\B\C" in turn. An entry that is already present
    // keeps its first-written name, so a later write with other casing does not rename it.
    std::string part = path.substr(0, next);
    auto& k = h[fold(part)];
    if (k.name.empty()) k.name = part;
    if (next == std::string::npos) break;
    pos = next + 1;
  }
}

// A missing or unreadable file yields an empty hive. Value lines before any header, or after a
// malformed or empty header, are ignored because cur is null. A later line for the same folded
// value name overwrites an earlier one.
HiveData load(const std::filesystem::path& file) {
  HiveData h;
  auto text = readWholeFile(file);
  if (!text) return h;
  Key* cur = nullptr;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // Takes the last ']' so that a key name may itself contain ']'; anything after it on the
      // line is ignored.
      size_t close = line.rfind(']');
      if (close == std::string_view::npos || close == 0) {
        cur = nullptr;
        continue;
      }
      std::string path = normalizeKey(line.substr(1, close - 1));
      if (path.empty()) {
        cur = nullptr;
        continue;
      }
      addKey(h, path);
      cur = &h[fold(path)];
      continue;
    }
    if (!cur) continue;
    size_t i = 0;
    std::string name, data;
    // A value line must start with a quoted name followed at once by '='. Text after the closing
    // quote of the data is ignored.
    if (!unquote(line, i, name) || i >= line.size() || line[i] != '=') continue;
    ++i;
    if (!unquote(line, i, data)) continue;
    cur->values[fold(name)] = Value{name, data};
  }
  return h;
}

// Rewrites the whole file from the map, with keys ordered by folded path so parents precede
// children. Keys without values still get a header, so they survive a reload.
void save(const std::filesystem::path& file, const HiveData& h) {
  std::string out = "; Kestrin emulated registry hive\n";
  for (const auto& [_, k] : h) {
    out += "\n[" + k.name + "]\n";
    for (const auto& [__, v] : k.values) out += quote(v.name) + "=" + quote(v.data) + "\n";
  }
  makeDirs(file.parent_path());
  atomicWriteFile(file, out);
}

// The lock file sits beside the hive, so writers in any process take turns over the
// load-change-save sequence. The file is saved even when f changed nothing, and the result is
// whatever f returns, which is why callers with nothing to report return 0.
template <class F> auto modify(const std::filesystem::path& file, F&& f) {
  makeDirs(file.parent_path());
  FileLock lock(file.parent_path() / ".lock");
  HiveData h = load(file);
  auto result = f(h);
  save(file, h);
  return result;
}

} // namespace

// Accepts full and short hive names in any case, so "hklm" gives LocalMachine; any other name
// gives nullopt.
std::optional<Hive> hiveFromName(std::string_view name) {
  std::string n = utf8Upper(name);
  if (n == "HKEY_CLASSES_ROOT" || n == "HKCR") return Hive::ClassesRoot;
  if (n == "HKEY_LOCAL_MACHINE" || n == "HKLM") return Hive::LocalMachine;
  if (n == "HKEY_CURRENT_USER" || n == "HKCU") return Hive::CurrentUser;
  if (n == "HKEY_USERS" || n == "HKU") return Hive::Users;
  return std::nullopt;
}

std::string hiveName(Hive h) {
  switch (h) {
  case Hive::ClassesRoot: return "HKEY_CLASSES_ROOT";
  case Hive::LocalMachine: return "HKEY_LOCAL_MACHINE";
  case Hive::CurrentUser: return "HKEY_CURRENT_USER";
  case Hive::Users: return "HKEY_USERS";
  }
  return {};
}

Registry::Registry() : dir_(underRoot("var/lib/kestrin/registry")) {}
Registry::Registry(std::filesystem::path dir) : dir_(std::move(dir)) {}

// Picks the hive file and the key path inside it, with CurrentUser mapped to the current account's
// file. For Users the first component names the user file: "alice\Software" maps to
// users/alice.reg with key "Software", and "alice" alone maps to that file with an empty key. The
// user names "", "." and ".." give an invalid location.
Registry::Location Registry::locate(Hive h, std::string_view key) const {
  std::string k = normalizeKey(key);
  switch (h) {
  case Hive::ClassesRoot: return {dir_ / "HKEY_CLASSES_ROOT.reg", k};
  case Hive::LocalMachine: return {dir_ / "HKEY_LOCAL_MACHINE.reg", k};
  case Hive::CurrentUser: return {dir_ / "users" / (currentUserName() + ".reg"), k};
  case Hive::Users: {
    size_t sep = k.find('\\');
    std::string user = k.substr(0, sep);
    if (user.empty() || user == "." || user == ".." || user.find('/') != std::string::npos)
      return {{}, {}, false};
    return {dir_ / "users" / (user + ".reg"), sep == std::string::npos ? std::string() : k.substr(sep + 1)};
  }
  }
  return {{}, {}, false};
}

bool Registry::keyExists(Hive h, std::string_view key) const {
  // The bare HKEY_USERS root always exists, and a user root exists exactly when that user's file
  // does.
  if (h == Hive::Users && normalizeKey(key).empty()) return true;
  auto loc = locate(h, key);
  if (!loc.valid) return false;
  if (loc.key.empty()) return std::filesystem::exists(loc.file);
  auto data = load(loc.file);
  return data.count(fold(loc.key)) != 0;
}

std::optional<std::string> Registry::read(Hive h, std::string_view key, std::string_view name) const {
  auto loc = locate(h, key);
  if (!loc.valid) return std::nullopt;
  auto data = load(loc.file);
  auto k = data.find(fold(loc.key));
  if (k == data.end()) return std::nullopt;
  auto v = k->second.values.find(fold(name));
  if (v == k->second.values.end()) return std::nullopt;
  return v->second.data;
}

void Registry::createKey(Hive h, std::string_view key) {
  auto loc = locate(h, key);
  // Keys cannot be created at a hive root or at a bare user root, so both cases throw
  // invalid_argument.
  if (!loc.valid || loc.key.empty()) throw std::invalid_argument("invalid registry key: " + std::string(key));
  modify(loc.file, [&](HiveData& d) {
    addKey(d, loc.key);
    return 0;
  });
}

void Registry::write(Hive h, std::string_view key, std::string_view name, std::string_view value) {
  auto loc = locate(h, key);
  if (!loc.valid || loc.key.empty()) throw std::invalid_argument("invalid registry key: " + std::string(key));
  // Value names match case-insensitively: writing "Path" and then "PATH" leaves one value whose
  // stored name is "PATH".
  modify(loc.file, [&](HiveData& d) {
    addKey(d, loc.key);
    auto& k = d[fold(loc.key)];
    k.values[fold(name)] = Value{std::string(name), std::string(value)};
    return 0;
  });
}

bool Registry::erase(Hive h, std::string_view key, std::string_view name) {
  auto loc = locate(h, key);
  // Checks that the file exists first, so erasing from a hive with no file does not create one
  // through modify.
  if (!loc.valid || !std::filesystem::exists(loc.file)) return false;
  return modify(loc.file, [&](HiveData& d) {
    auto k = d.find(fold(loc.key));
    return k != d.end() && k->second.values.erase(fold(name)) > 0;
  });
}

bool Registry::eraseKey(Hive h, std::string_view key) {
  auto loc = locate(h, key);
  if (!loc.valid || loc.key.empty() || !std::filesystem::exists(loc.file)) return false;
  return modify(loc.file, [&](HiveData& d) {
    std::string f = fold(loc.key);
    bool found = false;
    for (auto it = d.begin(); it != d.end();) {
      // Removes the key and every descendant: for "a\b" it drops "a\b" and "a\b\c" but keeps
      // "a\bc", because the prefix includes the separator.
      if (it->first == f || it->first.rfind(f + "\\", 0) == 0) {
        it = d.erase(it);
        found = true;
      } else {
        ++it;
      }
    }
    return found;
  });
}

std::vector<std::string> Registry::subKeys(Hive h, std::string_view key) const {
  std::vector<std::string> out;
  // At the HKEY_USERS root the subkeys are the user files, named by their stems. A missing users
  // folder yields an empty list through the error code.
  if (h == Hive::Users && normalizeKey(key).empty()) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "users", ec))
      if (e.path().extension() == ".reg") out.push_back(e.path().stem().string());
    return out;
  }
  auto loc = locate(h, key);
  if (!loc.valid) return out;
  auto data = load(loc.file);
  // An empty key lists the hive's top-level keys. Only direct children count, each reported by the
  // last component of its stored name, in folded-path order.
  std::string prefix = loc.key.empty() ? std::string() : fold(loc.key) + "\\";
  for (const auto& [f, k] : data) {
    if (f.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = f.substr(prefix.size());
    if (rest.empty() || rest.find('\\') != std::string::npos) continue;
    out.push_back(k.name.substr(k.name.rfind('\\') == std::string::npos ? 0 : k.name.rfind('\\') + 1));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Registry::values(Hive h, std::string_view key) const {
  std::vector<std::pair<std::string, std::string>> out;
  auto loc = locate(h, key);
  if (!loc.valid) return out;
  auto data = load(loc.file);
  auto k = data.find(fold(loc.key));
  if (k == data.end()) return out;
  // Pairs come out in folded-name order, with their stored spelling.
  for (const auto& [_, v] : k->second.values) out.emplace_back(v.name, v.data);
  return out;
}

} // namespace ks
