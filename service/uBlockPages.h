// Block pages: HTML templates from Template/ filled with the child's name, the
// block category and the blocked address, with the HTTP header the network filter
// hands to the browser; and the small local files the block pages show.
#pragma once

#include "Common/uKsCommon.h"

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ks {

// The data area of a filter request record: a response must fit in it whole.
inline constexpr size_t kMaxResponseSize = 65456;

// Template file of a page number ("block.html", "blockhtm.html", "blockext.html", "blocktime.html").
std::string PageFileName(int page);

// What the keys of a template are filled with. Text is UTF-8 except Url, which
// is the request's own bytes.
struct TBlockInfo {
  std::string User;
  char Category = ' ';
  std::string Url;
};

// The built-in error page (Windows-1250) with "{KSERROR}" replaced by `error`.
std::string BuiltInErrorPage(const std::string& error);
// The header lines put before a page of `length` bytes served as `fileName`.
std::string HttpHeader(const std::string& fileName, size_t length);

class TBlockPages {
public:
  TBlockPages(TDirectorySet dirs, const Registry& reg);

  // The template's bytes, or the built-in error page when it cannot be read.
  std::string ReadTemplate(const std::string& fileName) const;
  // Macros, then the four keys; with the HTTP header when asked. A response that
  // would not fit the record becomes the built-in error page.
  std::string BuildPage(const std::string& fileName, bool withHeader, const TBlockInfo& info) const;
  std::string BuildNumberedPage(int page, bool withHeader, const TBlockInfo& info) const;
  // A file under Template/ named by a request of the product's own host; names
  // that leave the folder get the built-in error page.
  std::string BuildLocalFile(const std::string& name, const TBlockInfo& info) const;

private:
  // The template with its folder macros expanded, read again only when the file changed.
  std::string ExpandedTemplate(const std::string& fileName) const;
  std::optional<std::string> ResolveLocalFile(const std::string& name) const;
  std::string Fit(std::string response, bool withHeader) const;
  TDirectorySet dirs_;
  Registry reg_;
  struct Cached {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtimeNs;
    std::string text;
  };
  mutable std::mutex cacheMutex_;
  mutable std::map<std::string, Cached> cache_;
};

// The product's own web host name (installation setting "LocalWebHost").
std::string LocalWebHost(const Registry& reg);

} // namespace ks
