/*
 * Builds a secure record file's stored bytes in memory and swaps them in for the target in one
 * step. The header is copied, given the record count and sealed, each record is scrambled into its
 * stored slot, and atomicWriteFile writes the image. The helpers below make a fresh header and
 * flush and rename a file built beside its target.
 */
#include "Common/SecureRewrite.h"

#include "platform/FileUtil.h"

#include <cstring>
#include <system_error>

namespace ks {

std::string BuildSecureFileImage(const uint8_t* header, uint32_t recSize, const uint8_t* records, size_t count) {
  // Each stored record takes two bytes more than the plain one; e.g. recSize 100 and 3 records
  // make 168 + 3 × 102 = 474 bytes.
  const size_t stored = recSize + 2;
  std::string out(kSecureHeaderSize + count * stored, '\0');
  auto* h = reinterpret_cast<uint8_t*>(out.data());
  std::memcpy(h, header, kSecureHeaderSize);
  uint32_t n = static_cast<uint32_t>(count);
  // The count is written little-endian before SealHeader, so the seal is made over the final
  // header.
  for (int i = 0; i < 4; ++i) h[hdr::RecCount + i] = static_cast<uint8_t>(n >> (8 * i));
  SealHeader(h);
  uint8_t* p = h + kSecureHeaderSize;
  for (size_t r = 0; r < count; ++r, p += stored) ScrambleRecord(records + r * recSize, recSize, p);
  return out;
}

bool RewriteSecureFile(TBWSecureFile& f, const uint8_t* records, size_t count) {
  std::string image = BuildSecureFileImage(f.HeaderBytes(), f.RecSize(), records, count);
  // The object is closed before the write and stays closed whether or not the write succeeds.
  f.Close();
  try {
    atomicWriteFile(f.FileName(), image);
  } catch (const std::system_error& e) {
    f.DoError("File: %s Write Error: %s", e.code().message());
    return false;
  }
  return true;
}

} // namespace ks

#include "platform/Text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace ks {

// Numbers go in little-endian, the description goes in as CP1250 text, and every byte not set here
// stays zero.
std::string MakeSecureHeader(uint16_t recSize, int32_t verMajor, int32_t verMinor, const std::string& description) {
  std::string h(kSecureHeaderSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  auto put32 = [p](size_t off, int32_t v) {
    for (int i = 0; i < 4; ++i) p[off + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
  };
  putShortStr(p + hdr::Magic, 8, kSecureMagic);
  p[hdr::RecSize] = static_cast<uint8_t>(recSize);
  p[hdr::RecSize + 1] = static_cast<uint8_t>(recSize >> 8);
  put32(hdr::VerMajor, verMajor);
  put32(hdr::VerMinor, verMinor);
  putShortStr(p + hdr::Description, 92, utf8ToCp1250(description));
  return h;
}

std::string TempNameBeside(const std::string& target) { return tempNameBeside(target).string(); }

void CommitFileBeside(const std::string& tmp, const std::string& target) {
  int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // errno is saved first because close and unlink may change it, and the unflushed file is
    // removed before throwing.
    int e = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), tmp);
  }
  try {
    keepRightsAndCommit(fd, tmp, target, newFileMode(std::filesystem::path(target).parent_path()));
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

} // namespace ks
