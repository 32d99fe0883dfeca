/*
 * Reads file and product version strings from a note section of a 64-bit ELF file. ReadVersionNote
 * checks the header, loads the section headers and the section-name table, finds the section named
 * kSection and hands its description to ParseDesc; any failed check or read gives nullopt.
 */
#include "platform/FileVersion.h"

#include <cstring>
#include <elf.h>
#include <fstream>
#include <vector>

namespace ks {
namespace {

constexpr const char* kSection = ".note.kestrin.version";

// clear() lets a seek follow an earlier failed or short read; the result is true only when all n
// bytes arrive.
bool ReadAt(std::ifstream& in, uint64_t off, void* dst, size_t n) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(off));
  return static_cast<bool>(in.read(static_cast<char*>(dst), static_cast<std::streamsize>(n)));
}

// The note's description: "FileVersion\0<v>\0ProductVersion\0<v>\0".
std::optional<FileVersionInfo> ParseDesc(const std::string& d) {
  // Keys and values alternate as NUL-terminated strings; unknown keys are skipped, an unfinished
  // pair ends the scan, and a later duplicate wins.
  FileVersionInfo v;
  size_t i = 0;
  while (i < d.size()) {
    size_t e = d.find('\0', i);
    if (e == std::string::npos) break;
    std::string key = d.substr(i, e - i);
    size_t e2 = d.find('\0', e + 1);
    if (e2 == std::string::npos) break;
    std::string val = d.substr(e + 1, e2 - e - 1);
    if (key == "FileVersion") v.fileVersion = val;
    if (key == "ProductVersion") v.productVersion = val;
    i = e2 + 1;
  }
  if (v.fileVersion.empty() && v.productVersion.empty()) return std::nullopt;
  return v;
}

} // namespace

std::optional<FileVersionInfo> ReadVersionNote(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in || !ReadAt(in, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
      eh.e_shstrndx >= eh.e_shnum || eh.e_shnum > 4096)
    return std::nullopt;
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  if (!ReadAt(in, eh.e_shoff, sh.data(), sh.size() * sizeof(Elf64_Shdr))) return std::nullopt;
  const Elf64_Shdr& strs = sh[eh.e_shstrndx];
  if (strs.sh_size > (1u << 24)) return std::nullopt;
  std::string names(strs.sh_size, '\0');
  if (!ReadAt(in, strs.sh_offset, names.data(), names.size())) return std::nullopt;
  for (const auto& s : sh) {
    if (s.sh_name >= names.size() || std::strcmp(names.c_str() + s.sh_name, kSection) != 0) continue;
    if (s.sh_size > 4096 || s.sh_size < 12) return std::nullopt;
    std::string note(s.sh_size, '\0');
    if (!ReadAt(in, s.sh_offset, note.data(), note.size())) return std::nullopt;
    uint32_t namesz, descsz;
    std::memcpy(&namesz, note.data(), 4);
    std::memcpy(&descsz, note.data() + 4, 4);
    // The note opens with three 4-byte words (name size, description size, type), and its name is
    // padded to 4 bytes: namesz 5 gives descOff 12 + 8 = 20.
    size_t descOff = 12 + ((namesz + 3) & ~3u);
    if (descOff + descsz > note.size()) return std::nullopt;
    return ParseDesc(note.substr(descOff, descsz));
  }
  return std::nullopt;
}

} // namespace ks
