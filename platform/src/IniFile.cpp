/*
 * Keeps an INI text as sections of lines, each with its raw text and, for entries, key and value,
 * so comments and blank lines survive a rewrite. Section 0 holds the lines before the first header
 * and is never found by name. IniFile reads the file as Windows-1250 turned into UTF-8; update
 * holds a lock file while it reloads, changes and atomically rewrites it, and reads take no lock.
 */
#include "platform/IniFile.h"

#include "platform/FileUtil.h"
#include "platform/Text.h"

namespace ks {

// A trimmed line opening with "[" and holding "]" starts a section, text after "]" being ignored.
// Other lines split at their first "=": "a = b=c" gives key "a", value "b=c"; lines starting with
// ";" or lacking "=" keep only their text.
IniDoc IniDoc::parse(std::string_view text) {
  IniDoc d;
  d.sections_.push_back(Section{});
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string t = trim(raw);
    if (!t.empty() && t.front() == '[' && t.find(']') != std::string::npos) {
      d.sections_.push_back(Section{trim(std::string_view(t).substr(1, t.find(']') - 1)), {}});
      continue;
    }
    Line line{std::string(raw), {}, {}};
    size_t eq = raw.find('=');
    if (!t.empty() && t[0] != ';' && eq != std::string_view::npos) {
      line.key = trim(raw.substr(0, eq));
      line.value = trim(raw.substr(eq + 1));
    }
    d.sections_.back().lines.push_back(std::move(line));
  }
  return d;
}

std::string IniDoc::serialize() const {
  std::string out;
  for (const auto& s : sections_) {
    // Entries are rebuilt as key=value with CRLF endings, so spacing around "=" is not kept; the
    // leading section gets no header unless it has a name.
    if (!s.name.empty() || &s != &sections_.front()) out += "[" + s.name + "]\r\n";
    for (const auto& l : s.lines) out += (l.key.empty() ? l.text : l.key + "=" + l.value) + "\r\n";
  }
  return out;
}

IniDoc::Section* IniDoc::find(std::string_view section) {
  // Starting at 1 skips the nameless leading section; among duplicate names the first wins. The
  // pointer goes stale when sections are added or erased.
  for (size_t i = 1; i < sections_.size(); ++i)
    if (utf8IEquals(sections_[i].name, section)) return &sections_[i];
  return nullptr;
}
const IniDoc::Section* IniDoc::find(std::string_view section) const {
  return const_cast<IniDoc*>(this)->find(section);
}

std::optional<std::string> IniDoc::get(std::string_view section, std::string_view key) const {
  const Section* s = find(section);
  if (!s) return std::nullopt;
  for (const auto& l : s->lines)
    if (!l.key.empty() && utf8IEquals(l.key, key)) return l.value;
  return std::nullopt;
}

std::string IniDoc::read(std::string_view section, std::string_view key, std::string_view dflt) const {
  auto v = get(section, key);
  return v ? *v : std::string(dflt);
}

void IniDoc::set(std::string_view section, std::string_view key, std::string_view value) {
  if (sections_.empty()) sections_.push_back(Section{});
  Section* s = find(section);
  if (!s) {
    // Keep a blank line between sections, as hand-written files have.
    Section& last = sections_.back();
    // The separator is added unless the last section already ends in a blank text line; the
    // leading section alone never gets one.
    if (sections_.size() > 1 && (last.lines.empty() || !trim(last.lines.back().text).empty() || !last.lines.back().key.empty()))
      last.lines.push_back(Line{});
    sections_.push_back(Section{std::string(section), {}});
    s = &sections_.back();
  }
  for (auto& l : s->lines)
    if (!l.key.empty() && utf8IEquals(l.key, key)) {
      l.value = std::string(value);
      return;
    }
  // New keys go after the last entry, before trailing blank lines.
  size_t pos = s->lines.size();
  while (pos > 0 && s->lines[pos - 1].key.empty() && trim(s->lines[pos - 1].text).empty()) --pos;
  // With lines "a=1" and "", the new key goes in at index 1, ahead of the blank line.
  s->lines.insert(s->lines.begin() + static_cast<long>(pos), Line{{}, std::string(key), std::string(value)});
}

// Only the first line with a matching key is removed.
bool IniDoc::eraseKey(std::string_view section, std::string_view key) {
  Section* s = find(section);
  if (!s) return false;
  for (auto it = s->lines.begin(); it != s->lines.end(); ++it)
    if (!it->key.empty() && utf8IEquals(it->key, key)) {
      s->lines.erase(it);
      return true;
    }
  return false;
}

bool IniDoc::eraseSection(std::string_view section) {
  Section* s = find(section);
  if (!s) return false;
  sections_.erase(sections_.begin() + (s - sections_.data()));
  return true;
}

bool IniDoc::hasSection(std::string_view section) const { return find(section) != nullptr; }

std::vector<std::string> IniDoc::sections() const {
  std::vector<std::string> out;
  for (size_t i = 1; i < sections_.size(); ++i) out.push_back(sections_[i].name);
  return out;
}

std::vector<std::string> IniDoc::keys(std::string_view section) const {
  std::vector<std::string> out;
  if (const Section* s = find(section))
    for (const auto& l : s->lines)
      if (!l.key.empty()) out.push_back(l.key);
  return out;
}

IniDoc IniFile::load() const {
  auto bytes = readWholeFile(path_);
  // A missing or unreadable file gives an empty document.
  return bytes ? IniDoc::parse(cp1250ToUtf8(*bytes)) : IniDoc::parse("");
}

std::string IniFile::read(std::string_view section, std::string_view key, std::string_view dflt) const {
  return load().read(section, key, dflt);
}

void IniFile::update(const std::function<void(IniDoc&)>& change) {
  auto lockPath = path_;
  lockPath += ".lock";
  // Parent folders come first so the lock file can be created; the lock spans load, change and
  // write, so concurrent updaters keep each other's changes.
  if (path_.has_parent_path()) makeDirs(path_.parent_path());
  FileLock lock(lockPath);
  IniDoc doc = load();
  change(doc);
  atomicWriteFile(path_, utf8ToCp1250(doc.serialize()));
}

void IniFile::write(std::string_view section, std::string_view key, std::string_view value) {
  update([&](IniDoc& d) { d.set(section, key, value); });
}

} // namespace ks
