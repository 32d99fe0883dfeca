// Failures carry the system's own message text and are caught at the boundary
// of each user action, timer tick and channel request.
#pragma once

#include <stdexcept>
#include <string>

namespace ks {

class EKsError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// An input/output failure outside the file objects' own error reporting.
class EInOutError : public EKsError {
public:
  using EKsError::EKsError;
};

// A check of a program's own consistency failed (a wrong argument, a missing
// component, a value out of range): "Internal Error with ID: %s and message: %s".
class EInternalError : public EKsError {
public:
  EInternalError(const std::string& id, const std::string& text)
      : EKsError("Internal Error with ID: " + id + " and message: " + text), Id(id) {}
  std::string Id;
};

// printf-style "%s" substitution used by the message formats.
std::string FormatMsg(const std::string& format, const std::string& a, const std::string& b = {});

} // namespace ks
