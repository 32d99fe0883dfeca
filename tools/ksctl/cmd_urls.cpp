// ksctl urls and lists: the URL lists, the parent's compiled list, and the word,
// address, download-type and application lists.
#include "Command.h"
#include "Json.h"

#include "Common/KsError.h"
#include "Common/uDBFiles.h"
#include "Common/uFilterEngine.h"
#include "Common/uKsCommon.h"
#include "Common/uSecUrlManager.h"
#include "platform/DynLib.h"
#include "platform/Text.h"

#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace ksctl {
namespace {

// The engine's key function, as the service and the console use it.
struct EngineKey {
  ks::DynLib lib;
  ks::TEngineKey fn = nullptr;
  EngineKey() {
    if (lib.Open(ks::ExeDir() + ks::kEngineFileName)) fn = ks::BindEngineKey(lib);
    if (!fn) throw Failure{ks::kEngineLoadError};
  }
  std::array<uint8_t, 20> operator()(const std::string& utf8) const {
    std::array<uint8_t, 20> k{};
    fn(ks::utf8ToCp1250(utf8).c_str(), k.data());
    return k;
  }
};

std::string Hex(const uint8_t* p, size_t n) { return ks::hexXorEncode(std::string(reinterpret_cast<const char*>(p), n), {}); }

void RequireFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    throw Failure{ks::FormatMsg("File: %s Open Error: %s", path, "No such file or directory")};
}

std::vector<std::string> InputLines(const std::string& path) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    RequireFile(path);
    file.open(path);
    in = &file;
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(*in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!ks::trim(line).empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, '\t')) f.push_back(item);
  return f;
}

int ParseNumber(const std::string& text, int lo, int hi, const std::string& lineForError) {
  try {
    size_t used = 0;
    int v = std::stoi(text, &used);
    if (used == text.size() && v >= lo && v <= hi) return v;
  } catch (...) {
  }
  throw Failure{"Bad line (expected a number " + std::to_string(lo) + ".." + std::to_string(hi) + "): " + lineForError};
}

uint8_t CategoryByte(const std::string& text) {
  std::string cp = ks::utf8ToCp1250(text);
  return cp.empty() ? ' ' : static_cast<uint8_t>(cp[0]);
}

int Lookup(Args& a) {
  std::string file = a.next("FILE"), text = a.next("TEXT");
  a.done();
  RequireFile(file);
  EngineKey key;
  ks::TSecUrlManager m(file);
  if (!m.OpenReadOnly()) return 1;
  auto k = key(text);
  ks::TUrlRecord r;
  if (!m.Lookup(k.data(), r)) return 1;
  std::cout << JsonObject()
                   .str("Key", Hex(r.Key.data(), 20))
                   .str("Category", ks::cp1250ToUtf8(std::string(1, static_cast<char>(r.Category))))
                   .num("Attributes", static_cast<int64_t>(r.Attributes))
                   .done()
            << "\n";
  return 0;
}
Registration regLookup("urls lookup", "urls lookup FILE TEXT", Lookup);

// Lines: text TAB category TAB attributes.
int Build(Args& a) {
  std::string out = a.next("OUT"), tsv = a.next("TSV");
  RequireWriteRight(out);
  a.done();
  EngineKey key;
  std::vector<ks::TUrlRecord> recs;
  for (const auto& line : InputLines(tsv)) {
    auto f = Fields(line);
    if (f.size() < 3 || f[0].empty()) throw Failure{"Bad line (expected text, category and attributes): " + line};
    ks::TUrlRecord r;
    r.Key = key(f[0]);
    r.Category = CategoryByte(f[1]);
    r.Attributes = static_cast<uint8_t>(ParseNumber(f[2], 0, 255, line));
    recs.push_back(r);
  }
  size_t n = recs.size();
  ks::WriteUrlList(out, std::move(recs));
  std::cout << JsonObject().str("File", out).num("Records", static_cast<int64_t>(n)).done() << "\n";
  return 0;
}
Registration regBuild("urls build", "urls build OUT TSV|-", Build);

int Compile(Args& a) {
  a.done();
  RequireWriteRight(ks::DbDir() + "uurls.dat.upd");
  std::string message;
  if (!ks::CompileUserLists({}, message)) throw Failure{message};
  std::cout << "Compiled " << ks::DbDir() << "uurls.dat.upd\n";
  return 0;
}
Registration regCompile("urls compile", "urls compile", Compile);

std::string BaseName(const std::string& path) { return ks::utf8Lower(std::filesystem::path(path).filename().string()); }

int ListsShow(Args& a) {
  std::string file = a.next("FILE");
  a.done();
  RequireFile(file);
  std::string base = BaseName(file);
  JsonArray arr;
  if (base == "words.dat" || base == "uwords.dat") {
    ks::TKsWordsFile f(file);
    for (const auto& w : ks::ReadAllItems<ks::TKsWordsFile, ks::TWordRecord>(f))
      arr.add(JsonObject().str("Word", w.Text()).num("B65", static_cast<int64_t>(w.B65)).num("B66", static_cast<int64_t>(w.B66)).done());
  } else if (base == "ip.dat") {
    ks::TKsInAddrFile f(file);
    for (const auto& r : ks::ReadAllItems<ks::TKsInAddrFile, ks::TInAddrRecord>(f)) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, r.Address.data(), text, sizeof text);
      arr.add(JsonObject()
                  .str("Address", text)
                  .str("Category", ks::cp1250ToUtf8(std::string(1, static_cast<char>(r.Category & 0xFF))))
                  .done());
    }
  } else if (base.rfind("exd_", 0) == 0 || base.rfind("exa_", 0) == 0) {
    ks::TKsFileExtFile f(file);
    for (const auto& r : ks::ReadAllItems<ks::TKsFileExtFile, ks::TFileExtRecord>(f)) arr.str(r.Text());
  } else if (base == "app.dat") {
    for (const auto& r : ks::ReadAppList(file))
      arr.add(JsonObject().num("Class", static_cast<int64_t>(r.Class)).str("State", ks::AppClassName(r.Class)).str("Path", r.Path).done());
  } else {
    throw UsageError{"FILE is words.dat, uwords.dat, ip.dat, exd_N.dat, exa_N.dat or app.dat"};
  }
  std::cout << arr.done() << "\n";
  return 0;
}
Registration regListsShow("lists show", "lists show FILE", ListsShow);

// KIND words: word TAB category TAB byte66; ip: address TAB category; ext: extension;
// app: class TAB path.
int ListsBuild(Args& a) {
  std::string kind = a.next("KIND"), out = a.next("OUT"), input = a.next("INPUT");
  RequireWriteRight(out);
  a.done();
  auto lines = InputLines(input);
  if (kind == "words") {
    std::vector<ks::TWordRecord> recs;
    for (const auto& line : lines) {
      auto f = Fields(line);
      ks::TWordRecord r;
      r.SetText(f[0]);
      r.B65 = f.size() > 1 ? CategoryByte(f[1]) : ' ';
      r.B66 = f.size() > 2 ? static_cast<uint8_t>(ParseNumber(f[2], 0, 255, line)) : 0;
      recs.push_back(r);
    }
    ks::WriteRecordList(out, 67, recs.data(), recs.size());
  } else if (kind == "ip") {
    std::vector<ks::TInAddrRecord> recs;
    for (const auto& line : lines) {
      auto f = Fields(line);
      ks::TInAddrRecord r;
      if (::inet_pton(AF_INET, ks::trim(f[0]).c_str(), r.Address.data()) != 1)
        throw Failure{"Bad line (expected an IPv4 address): " + line};
      r.Category = f.size() > 1 ? CategoryByte(f[1]) : ' ';
      recs.push_back(r);
    }
    ks::WriteRecordList(out, 8, recs.data(), recs.size());
  } else if (kind == "ext") {
    std::vector<ks::TFileExtRecord> recs;
    for (const auto& line : lines) {
      ks::TFileExtRecord r;
      std::string ext = ks::trim(line);
      if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
      r.SetText(ext);
      recs.push_back(r);
    }
    ks::WriteRecordList(out, 7, recs.data(), recs.size());
  } else if (kind == "app") {
    std::vector<ks::TAppRule> rules;
    for (const auto& line : lines) {
      auto f = Fields(line);
      if (f.size() < 2 || f[1].empty()) throw Failure{"Bad line (expected class and path): " + line};
      rules.push_back({ParseNumber(f[0], 0, 255, line), f[1]});
    }
    ks::WriteAppList(out, rules, std::chrono::system_clock::now());
  } else {
    throw UsageError{"KIND is words, ip, ext or app"};
  }
  std::cout << JsonObject().str("File", out).num("Records", static_cast<int64_t>(lines.size())).done() << "\n";
  return 0;
}
Registration regListsBuild("lists build", "lists build words|ip|ext|app OUT INPUT|-", ListsBuild);

} // namespace
} // namespace ksctl
