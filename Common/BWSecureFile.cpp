/*
 * Reads and writes a file of fixed-size records behind a 168-byte header. Each record is stored
 * XOR-scrambled and followed by a 2-byte check value, and the header carries its own check value.
 * The header lives in Header_ with OwnerKey in plain: WriteHeader and CreateFile seal a copy for
 * disk, and ReadHeader unscrambles and verifies what it reads. Records pass through Buffer_:
 * WriteRecord encodes there and writes at RecordPosition, while LoadRecord seeks, reads and
 * decodes there. Failures go through DoError, which calls the installed handlers or throws when
 * none is set, so callers with a handler must check return values.
 */
#include "Common/BWSecureFile.h"

#include "Common/KsError.h"
#include "platform/FileUtil.h"
#include "platform/Root.h"
#include "platform/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace ks {

namespace {
// CRC-16 (reflected 0xA001) table XOR 0x5AA5: keeps the detection of every single-byte
// change and gives T[0] a non-zero low byte, so OwnerKey is scrambled too.
std::array<uint16_t, 256> BuildTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    // Eight rounds of the reflected CRC step: shift right, and XOR in 0xA001 whenever the bit
    // shifted out was set.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    t[i] = static_cast<uint16_t>(c ^ 0x5AA5);
  }
  return t;
}

const char* kOpenError = "File: %s Open Error: %s";
const char* kCreateError = "File: %s Create Error: %s";
const char* kCloseError = "File: %s Close Error: %s";
const char* kSeekError = "File: %s Seek Error: %s";
const char* kReadError = "File: %s Read Error: %s";
const char* kWriteError = "File: %s Write Error: %s";
const char* kHeaderError = "File: %s - Header error!";
const char* kParityError = "File: %s - parity error!";

std::string errText(int err, const char* shortText) { return err ? std::strerror(err) : shortText; }
} // namespace

// Built once on first use; C++ makes this initialization of a function-local static run only once,
// even when threads race.
const std::array<uint16_t, 256>& SecureCheckTable() {
  static const std::array<uint16_t, 256> t = BuildTable();
  return t;
}

// One byte of a CRC-style check: the low byte of value mixed with b picks the table entry, and the
// high byte is shifted down into it. For example, value 0x1234 and b 0x34 give index 0, so the
// result is T[0] ^ 0x12.
uint16_t CheckValueUpdate(uint16_t value, uint8_t b) {
  return static_cast<uint16_t>(SecureCheckTable()[(value ^ b) & 255] ^ (value >> 8));
}

// Folds the bytes in order from a start of 0, so zero bytes give 0 and the same bytes in another
// order give another value.
uint16_t CheckValue(const uint8_t* data, size_t n) {
  uint16_t v = 0;
  for (size_t i = 0; i < n; ++i) v = CheckValueUpdate(v, data[i]);
  return v;
}

// SetRecSize sizes Buffer_ to the record plus its 2 check bytes before any record I/O can happen.
TBWSecureFile::TBWSecureFile(uint16_t recSize, std::string fileName) : FileName_(std::move(fileName)) {
  SetRecSize(recSize);
}

// Closes directly rather than through Close, so a destructor never reaches DoError and its
// possible throw.
TBWSecureFile::~TBWSecureFile() {
  if (Fd_ >= 0) ::close(Fd_);
}

void TBWSecureFile::SetHeaderInt(size_t off, int32_t v) { putLE32(Header_.data() + off, static_cast<uint32_t>(v)); }
int32_t TBWSecureFile::HeaderInt(size_t off) const { return static_cast<int32_t>(getLE32(Header_.data() + off)); }

int32_t TBWSecureFile::GetRecCount() const { return HeaderInt(hdr::RecCount); }
uint16_t TBWSecureFile::GetHeaderRecSize() const {
  // Two bytes, low byte first, unlike the 4-byte fields read through HeaderInt.
  return static_cast<uint16_t>(Header_[hdr::RecSize] | (Header_[hdr::RecSize + 1] << 8));
}
int32_t TBWSecureFile::GetVerMajor() const { return HeaderInt(hdr::VerMajor); }
int32_t TBWSecureFile::GetVerMinor() const { return HeaderInt(hdr::VerMinor); }
// A 92-byte short-string field stored in code page 1250 and returned as UTF-8.
std::string TBWSecureFile::GetDescription() const {
  return cp1250ToUtf8(getShortStr(Header_.data() + hdr::Description, 92));
}
// Each header setter writes the header at once, so it throws EInOutError from WriteHeader when the
// file is not open.
void TBWSecureFile::SetVerMajor(int32_t v) {
  SetHeaderInt(hdr::VerMajor, v);
  WriteHeader();
}
void TBWSecureFile::SetVerMinor(int32_t v) {
  SetHeaderInt(hdr::VerMinor, v);
  WriteHeader();
}
void TBWSecureFile::SetDescription(const std::string& text) {
  putShortStr(Header_.data() + hdr::Description, 92, utf8ToCp1250(text));
  WriteHeader();
}
int32_t TBWSecureFile::GetAppendCount() const { return HeaderInt(hdr::AppendCount); }
void TBWSecureFile::SetAppendCount(int32_t v) {
  SetHeaderInt(hdr::AppendCount, v);
  WriteHeader();
}

// Loops over partial writes and retries calls interrupted by a signal (EINTR). A write of zero
// bytes stops the loop with err 0, so the caller reports a short-text message.
bool TBWSecureFile::RawWrite(const uint8_t* p, size_t n, int& err) {
  err = 0;
  while (n > 0) {
    ssize_t w = ::write(Fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : 0;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Same loop as RawWrite. A read of 0 bytes means end of file before n bytes arrived, which fails
// with err 0.
bool TBWSecureFile::RawRead(uint8_t* p, size_t n, int& err) {
  err = 0;
  while (n > 0) {
    ssize_t r = ::read(Fd_, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      err = r < 0 ? errno : 0;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The check value covers bytes 0 to 165 with OwnerKey still in plain, and is stored low byte
// first. Scrambling comes after, so ReadHeader must unscramble before it checks.
void SealHeader(uint8_t* h) {
  uint16_t check = CheckValue(h, hdr::HeaderCheck);
  h[hdr::HeaderCheck] = static_cast<uint8_t>(check);
  h[hdr::HeaderCheck + 1] = static_cast<uint8_t>(check >> 8);
  uint8_t s = static_cast<uint8_t>(SecureCheckTable()[0]);
  // Only the key's characters are XORed; the length byte at OwnerKey stays plain so a reader knows
  // how many to undo. A length of 5 scrambles bytes 25 to 29, and lengths above 32 are capped at
  // 32.
  for (size_t i = 0; i < std::min<size_t>(h[hdr::OwnerKey], 32); ++i) h[hdr::OwnerKey + 1 + i] ^= s;
}

// The check is taken over the plain bytes, and byte i is XORed with the low byte of T[i % 256].
// Each plain byte is read before its stored byte is written, so plain and stored may be the same
// buffer. stored needs n + 2 bytes.
void ScrambleRecord(const uint8_t* plain, uint32_t n, uint8_t* stored) {
  const auto& t = SecureCheckTable();
  uint16_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    v = CheckValueUpdate(v, plain[i]);
    stored[i] = static_cast<uint8_t>(plain[i] ^ static_cast<uint8_t>(t[i % 256]));
  }
  stored[n] = static_cast<uint8_t>(v);
  stored[n + 1] = static_cast<uint8_t>(v >> 8);
}

bool TBWSecureFile::WriteHeader() {
  if (Fd_ < 0 || ::lseek(Fd_, 0, SEEK_SET) < 0)
    throw EInOutError(FileName_ + ": " + (Fd_ < 0 ? std::string("file not open") : std::strerror(errno)));
  // Seals a copy so Header_ keeps OwnerKey in plain; only the fresh check value is copied back.
  auto stored = Header_;
  SealHeader(stored.data());
  Header_[hdr::HeaderCheck] = stored[hdr::HeaderCheck];
  Header_[hdr::HeaderCheck + 1] = stored[hdr::HeaderCheck + 1];
  // The qualified call skips any override of WriteBlock, so the 168 bytes go out as they are at
  // offset 0.
  return TBWSecureFile::WriteBlock(0, stored.data(), stored.size()); // header I/O is never length-prefixed
}

// A failed seek or read still goes on with h all zero, so Header_ is cleared. A check mismatch is
// reported through DoError but does not change the returned value, which reflects only I/O.
bool TBWSecureFile::ReadHeader() {
  bool ok = true;
  if (Fd_ < 0 || ::lseek(Fd_, 0, SEEK_SET) < 0) {
    DoError(kReadError, Fd_ < 0 ? "file not open" : std::strerror(errno));
    ok = false;
  }
  std::array<uint8_t, kSecureHeaderSize> h{};
  if (ok) ok = TBWSecureFile::ReadBlock(0, h.data(), h.size());
  uint8_t s = static_cast<uint8_t>(SecureCheckTable()[0]);
  for (size_t i = 0; i < std::min<size_t>(h[hdr::OwnerKey], 32); ++i) h[hdr::OwnerKey + 1 + i] ^= s;
  Header_ = h;
  uint16_t stored = static_cast<uint16_t>(h[hdr::HeaderCheck] | (h[hdr::HeaderCheck + 1] << 8));
  // Verified after unscrambling OwnerKey, matching SealHeader, which computed the value before
  // scrambling.
  if (CheckValue(h.data(), hdr::HeaderCheck) != stored) DoError(kHeaderError, {});
  return ok;
}

// Records follow the header back to back: with RecSize 48 (stored 50), index 3 starts at 168 + 3 *
// 50 = 318.
int64_t TBWSecureFile::RecordPosition(int32_t index) const {
  return static_cast<int64_t>(kSecureHeaderSize) + static_cast<int64_t>(index) * StoredRecSize_;
}

// XOR with a single byte undoes itself, so the same call scrambles and unscrambles.
std::string TBWSecureFile::ScrambleText(const std::string& bytes) const {
  std::string r = bytes;
  char s = static_cast<char>(SecureCheckTable()[0] & 0xFF);
  for (auto& c : r) c ^= s;
  return r;
}

std::string TBWSecureFile::GetOwnerKey() const { return getShortStr(Header_.data() + hdr::OwnerKey, 32); }

std::string TBWSecureFile::GetVersionText() const {
  return std::to_string(GetVerMajor()) + "." + std::to_string(GetVerMinor());
}

bool TBWSecureFile::WriteBlock(int32_t, const uint8_t* buffer, size_t count) {
  // EBADF is the reported error when the file is closed, since RawWrite then never runs; the index
  // argument is not used here.
  int err = EBADF;
  if (Fd_ >= 0 && RawWrite(buffer, count, err)) return true;
  DoError(kWriteError, errText(err, "WriteError"));
  return false;
}

// Mirrors WriteBlock: a short read at end of file is reported as "ReadError".
bool TBWSecureFile::ReadBlock(int32_t, uint8_t* buffer, size_t count) {
  int err = EBADF;
  if (Fd_ >= 0 && RawRead(buffer, count, err)) return true;
  DoError(kReadError, errText(err, "ReadError"));
  return false;
}

// Leaves the decoded plain record in Buffer_; on a check mismatch the buffer still holds the
// unscrambled bytes.
bool TBWSecureFile::LoadRecord(int32_t index) {
  if (!SeekRecord(index)) return false;
  if (!ReadBlock(index, Buffer_.data(), StoredRecSize_)) return false;
  return DecodeRecord();
}

bool TBWSecureFile::Open() {
  if (IsOpen_) Close();
  // ReadOnly_ stays set after OpenReadOnly, so later Open calls also open read-only until
  // CreateFile clears it.
  int fd = ::open(FileName_.c_str(), (ReadOnly_ ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) {
    DoError(kOpenError, std::strerror(errno));
    return false;
  }
  Fd_ = fd;
  IsOpen_ = true;
  return ReadHeader();
}

bool TBWSecureFile::OpenReadOnly() {
  ReadOnly_ = true;
  return Open();
}

// Starts from the current Header_, as CreateNew fills it, and writes a file holding only that
// header.
bool TBWSecureFile::CreateFile() {
  if (IsOpen_) Close();
  // The fresh file replaces an old one whole (written beside, renamed over), so a
  // program killed here leaves the old file or the empty new one, never a truncated mix.
  SetHeaderInt(hdr::RecCount, 0);
  auto stored = Header_;
  SealHeader(stored.data());
  Header_[hdr::HeaderCheck] = stored[hdr::HeaderCheck];
  Header_[hdr::HeaderCheck + 1] = stored[hdr::HeaderCheck + 1];
  try {
    atomicWriteFile(FileName_, std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
  } catch (const std::system_error& e) {
    DoError(kCreateError, e.code().message());
    return false;
  }
  int fd = ::open(FileName_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    DoError(kCreateError, std::strerror(errno));
    return false;
  }
  Fd_ = fd;
  IsOpen_ = true;
  ReadOnly_ = false;
  // Leaves the position after the header, where record 0 would start.
  return ::lseek(Fd_, 0, SEEK_END) >= 0;
}

void TBWSecureFile::Close() {
  if (IsOpen_ && Fd_ >= 0) {
    // The object is marked closed before close runs, so a throwing DoError still leaves it closed.
    int fd = Fd_;
    Fd_ = -1;
    IsOpen_ = false;
    if (::close(fd) != 0) DoError(kCloseError, std::strerror(errno));
  }
  IsOpen_ = false;
}

// Rebuilds the whole header from zeros, so the owner key, the Modified stamp and any earlier
// fields are dropped.
bool TBWSecureFile::CreateNew(int32_t verMajor, int32_t verMinor, const std::string& description) {
  Header_.fill(0);
  putShortStr(Header_.data() + hdr::Magic, 8, kSecureMagic);
  SetHeaderInt(hdr::VerMajor, verMajor);
  SetHeaderInt(hdr::VerMinor, verMinor);
  putShortStr(Header_.data() + hdr::Description, 92, utf8ToCp1250(description));
  SetHeaderInt(hdr::RecCount, 0);
  // Record size goes into the header as two bytes, low byte first.
  Header_[hdr::RecSize] = static_cast<uint8_t>(RecSize_);
  Header_[hdr::RecSize + 1] = static_cast<uint8_t>(RecSize_ >> 8);
  SetHeaderInt(hdr::AppendCount, 0);
  return CreateFile();
}

void TBWSecureFile::EncodeRecord() { ScrambleRecord(Buffer_.data(), RecSize_, Buffer_.data()); }

// Unscrambles in place and checks over the plain bytes, the reverse order of ScrambleRecord.
bool TBWSecureFile::DecodeRecord() {
  const auto& t = SecureCheckTable();
  uint16_t v = 0;
  for (uint32_t i = 0; i < RecSize_; ++i) {
    Buffer_[i] ^= static_cast<uint8_t>(t[i % 256]);
    v = CheckValueUpdate(v, Buffer_[i]);
  }
  uint16_t stored = static_cast<uint16_t>(Buffer_[RecSize_] | (Buffer_[RecSize_ + 1] << 8));
  if (v != stored) {
    DoError(kParityError, {});
    return false;
  }
  return true;
}

// Buffer_ is overwritten, so a record loaded earlier is no longer there after this call.
bool TBWSecureFile::WriteRecord(int32_t index, const uint8_t* data) {
  if (RecSize_) std::memcpy(Buffer_.data(), data, RecSize_);
  EncodeRecord();
  if (!SeekRecord(index)) return false;
  bool ok = WriteBlock(index, Buffer_.data(), StoredRecSize_);
  // The count only grows: with 3 records, writing index 5 sets it to 6, and rewriting index 1
  // leaves it at 3.
  if (ok && GetRecCount() < index + 1) {
    SetHeaderInt(hdr::RecCount, index + 1);
    WriteHeader();
  }
  return ok;
}

bool TBWSecureFile::ReadRecord(int32_t index, uint8_t* data) {
  if (!LoadRecord(index)) return false;
  if (RecSize_) std::memcpy(data, Buffer_.data(), RecSize_);
  return true;
}

// Opens and closes around the append when the file was closed, and keeps it open otherwise.
bool TBWSecureFile::AppendRecord(const uint8_t* data) {
  bool wasOpen = IsOpen_;
  if (!wasOpen && !Open()) return false;
  // The new count is only changed in memory here. The write at index GetRecCount always raises
  // RecCount, so WriteRecord's header write stores both.
  SetHeaderInt(hdr::AppendCount, GetAppendCount() + 1);
  bool ok = WriteRecord(GetRecCount(), data);
  if (!wasOpen) Close();
  return ok;
}

std::string TBWSecureFile::GetMachineKey() const { return machineKey(); }

// Stored records carry 2 extra check bytes; Buffer_ is resized and zeroed each time.
void TBWSecureFile::SetRecSize(uint32_t n) {
  RecSize_ = n;
  StoredRecSize_ = n + 2;
  Buffer_.assign(StoredRecSize_, 0);
}

// The error text says why: EBADF for a closed file, EINVAL for a negative index, otherwise the
// errno of the failed lseek.
bool TBWSecureFile::SeekRecord(int32_t index) {
  if (Fd_ < 0 || index < 0 || ::lseek(Fd_, RecordPosition(index), SEEK_SET) < 0) {
    DoError(kSeekError, Fd_ < 0 ? std::strerror(EBADF) : index < 0 ? std::strerror(EINVAL) : std::strerror(errno));
    return false;
  }
  return true;
}

void TBWSecureFile::SetModified(double dateTime) {
  if (!IsOpen_ && !Open()) return;
  // The double's in-memory bytes go in at offset 157, ending before the check value at 166.
  std::memcpy(Header_.data() + hdr::Modified, &dateTime, sizeof dateTime);
  WriteHeader();
}

double TBWSecureFile::GetModified() const {
  double d;
  std::memcpy(&d, Header_.data() + hdr::Modified, sizeof d);
  return d;
}

// Replaces the owner key with this machine's key; WriteHeader scrambles it on disk.
void TBWSecureFile::StampMachineKey() {
  if (!IsOpen_ && !Open()) return;
  putShortStr(Header_.data() + hdr::OwnerKey, 32, GetMachineKey());
  WriteHeader();
}

// Both handlers are called when both are set.
void TBWSecureFile::DoError(const std::string& format, const std::string& detail) {
  std::string msg = FormatMsg(format, FileName_, detail);
  if (OnError) OnError(this, msg);
  if (ErrorProc) ErrorProc(this, msg);
  // Throws only when no handler is installed; with one, the failing method goes on and returns its
  // own result.
  if (!OnError && !ErrorProc) throw EKsError(msg);
}

// Record size 0 is enough, since only the header is read.
std::string GetDatFileVersion(const std::string& fileName) {
  try {
    TBWSecureFile f(0, fileName);
    // The empty handler turns every DoError into a silent failure, so a header check mismatch
    // still yields the version text.
    f.OnError = [](TBWSecureFile*, const std::string&) {};
    bool ok = f.OpenReadOnly();
    return ok ? f.GetVersionText() : std::string();
  } catch (...) {
    return {};
  }
}

} // namespace ks
