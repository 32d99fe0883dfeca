// Whole-file rewrites of secure record files: the complete file (header and
// records) is built in memory, written beside the target and renamed over it,
// so that a program killed in the middle leaves the old file or the new one.
#pragma once

#include "Common/BWSecureFile.h"

#include <cstdint>
#include <string>

namespace ks {

// The stored bytes of a secure record file: `header` is the 168-byte header with
// OwnerKey in plain (RecCount is set from the record count), `records` holds
// `count` plain records of `recSize` bytes each, back to back.
std::string BuildSecureFileImage(const uint8_t* header, uint32_t recSize, const uint8_t* records, size_t count);

// Replaces the file of `f` with the header of `f` and the given records. The
// object is closed afterwards; reopen it to go on. Failures go through the
// object's error reporting ("File: %s Write Error: %s"); false then.
bool RewriteSecureFile(TBWSecureFile& f, const uint8_t* records, size_t count);

} // namespace ks

namespace ks {
// A fresh plain header as CreateNew fills it (Magic, versions, record size, description).
std::string MakeSecureHeader(uint16_t recSize, int32_t verMajor, int32_t verMinor, const std::string& description);
// Flushes `tmp` to disk and renames it over `target`; throws std::system_error.
void CommitFileBeside(const std::string& tmp, const std::string& target);
// A name beside `target` for a file that is built and then committed.
std::string TempNameBeside(const std::string& target);
} // namespace ks
