// The protected record file under every .dat file: fixed-size records behind a
// 168-byte header, each record scrambled on disk and guarded by a 16-bit check
// value, the header guarded by its own. Files are shared between processes for
// reading and writing without locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ks {

// The check table shared by every program of the suite.
const std::array<uint16_t, 256>& SecureCheckTable();
uint16_t CheckValueUpdate(uint16_t value, uint8_t b);
uint16_t CheckValue(const uint8_t* data, size_t n);

inline constexpr size_t kSecureHeaderSize = 168;

// Stored forms, shared by the file object and whole-file rewrites: a header with
// OwnerKey in plain gets its check value and OwnerKey scrambled, in place; a plain
// record of n bytes becomes n scrambled bytes and its 2-byte check value.
void SealHeader(uint8_t* header);
void ScrambleRecord(const uint8_t* plain, uint32_t n, uint8_t* stored);
inline constexpr const char* kSecureMagic = "BWec0001";

// Header field offsets.
namespace hdr {
inline constexpr size_t Magic = 0, RecSize = 10, RecCount = 12, VerMajor = 16, VerMinor = 20, OwnerKey = 24,
                        AppendCount = 60, Description = 64, Modified = 157, HeaderCheck = 166;
}

class TBWSecureFile;
using TSecureFileErrorEvent = std::function<void(TBWSecureFile* sender, const std::string& msg)>;
using TSecureFileErrorProc = void (*)(TBWSecureFile* sender, const std::string& msg);

class TBWSecureFile {
public:
  TBWSecureFile(uint16_t recSize, std::string fileName);
  virtual ~TBWSecureFile();
  TBWSecureFile(const TBWSecureFile&) = delete;
  TBWSecureFile& operator=(const TBWSecureFile&) = delete;

  virtual int32_t GetRecCount() const;
  virtual uint16_t GetHeaderRecSize() const;
  virtual int32_t GetVerMajor() const;
  virtual int32_t GetVerMinor() const;
  virtual std::string GetDescription() const;
  virtual void SetVerMajor(int32_t v);
  virtual void SetVerMinor(int32_t v);
  virtual void SetDescription(const std::string& text);
  virtual int32_t GetAppendCount() const;
  virtual void SetAppendCount(int32_t v);
  virtual bool WriteHeader();
  virtual bool ReadHeader();
  virtual int64_t RecordPosition(int32_t index) const;
  virtual std::string ScrambleText(const std::string& bytes) const;
  virtual std::string GetOwnerKey() const;
  virtual std::string GetVersionText() const;
  virtual bool WriteBlock(int32_t index, const uint8_t* buffer, size_t count);
  virtual bool ReadBlock(int32_t index, uint8_t* buffer, size_t count);
  virtual bool LoadRecord(int32_t index);
  virtual bool Open();
  virtual bool OpenReadOnly();
  virtual bool CreateFile();
  virtual void Close();
  virtual bool CreateNew(int32_t verMajor, int32_t verMinor, const std::string& description);
  virtual bool WriteRecord(int32_t index, const uint8_t* data);
  virtual bool ReadRecord(int32_t index, uint8_t* data);
  virtual bool AppendRecord(const uint8_t* data);
  virtual std::string GetMachineKey() const;

  void SetRecSize(uint32_t n);
  bool SeekRecord(int32_t index);
  void EncodeRecord();
  bool DecodeRecord();
  void SetModified(double dateTime);
  double GetModified() const;
  void StampMachineKey();
  void DoError(const std::string& format, const std::string& detail);

  const std::string& FileName() const { return FileName_; }
  bool IsOpen() const { return IsOpen_; }
  bool ReadOnly() const { return ReadOnly_; }
  uint32_t RecSize() const { return RecSize_; }
  uint32_t StoredRecSize() const { return StoredRecSize_; }
  const uint8_t* HeaderBytes() const { return Header_.data(); } // OwnerKey in plain
  const std::vector<uint8_t>& Buffer() const { return Buffer_; }

  TSecureFileErrorEvent OnError;
  TSecureFileErrorProc ErrorProc = nullptr;

protected:
  std::string FileName_;
  std::array<uint8_t, kSecureHeaderSize> Header_{};
  int Fd_ = -1;
  bool IsOpen_ = false;
  uint32_t RecSize_ = 0;
  uint32_t StoredRecSize_ = 2;
  std::vector<uint8_t> Buffer_;
  bool ReadOnly_ = false;

  void SetHeaderInt(size_t off, int32_t v);
  int32_t HeaderInt(size_t off) const;
  // Raw transfers at the current position; false with errno (0 for a short transfer).
  bool RawWrite(const uint8_t* p, size_t n, int& err);
  bool RawRead(uint8_t* p, size_t n, int& err);
};

// Version text ("1.1") of a record file; empty when it cannot be read.
std::string GetDatFileVersion(const std::string& fileName);

} // namespace ks
