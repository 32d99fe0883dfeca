/*
 * Builds the pages shown when a request is blocked, from the template files in the template
 * folder. A template is read, has its folder macros expanded and is cached by the file's identity.
 * Each request then fills its keys, escaping them for HTML files, and may prefix an HTTP header.
 * Any response over the record limit is swapped for the built-in error page. Names asked for by
 * the local web host are confined to the template folder before being served.
 */
#include "service/uBlockPages.h"

#include "Common/uCmnUpdates.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ks {

namespace {
// Indexed by page number through PageFileName; a number outside 0..3 gives an empty file name.
const char* kPages[] = {"block.html", "blockhtm.html", "blockext.html", "blocktime.html"};

// Works byte by byte, so Windows-1250 text passes through unchanged apart from the five marked
// characters, e.g. `a<b` becomes `a&lt;b`.
std::string HtmlEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    default: out += c;
    }
  }
  return out;
}

// Only the last extension counts, and only in lower case: "x.HTML" and "x.html.gif" are not HTML,
// so HttpHeader serves them as image/gif.
bool IsHtml(const std::string& fileName) {
  auto dot = fileName.rfind('.');
  return dot != std::string::npos && fileName.substr(dot + 1) == "html";
}
} // namespace

std::string LocalWebHost(const Registry& reg) { return InstallationSetting(reg, "LocalWebHost", "kestrin.localhost"); }

std::string PageFileName(int page) { return page >= 0 && page < 4 ? kPages[page] : std::string(); }

std::string BuiltInErrorPage(const std::string& error) {
  std::string page =
      "<html>\r\n<head>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1250\">\r\n"
      "<title>Kestrin - błąd krytyczny !</title>\r\n</head>\r\n"
      "<body bgcolor=\"#FFFFFF\">\r\n<center>\r\n"
      "<p>Wystąpił błąd krytyczny programu <B>Kestrin.</B></p>\r\n"
      "<p>Pomocy szukaj w dziale <a href=\"{KSSUPPORTURL}\">Pomoc techniczna</a> na naszej stronie "
      "lub napisz do nas: <a href=\"mailto:{KSSUPPORTMAIL}\">{KSSUPPORTMAIL}</a>.</p>\r\n"
      "<p>Kod błędu: {KSERROR}</p>\r\n</center>\r\n</body>\r\n</html>\r\n";
  Registry reg;
  // The setting values go into an href and a mailto link, so they are escaped like the error text.
  replaceAll(page, "{KSSUPPORTURL}", HtmlEscape(InstallationSetting(reg, "SupportUrl", "http://kestrin.localhost/pomoc/")));
  replaceAll(page, "{KSSUPPORTMAIL}", HtmlEscape(InstallationSetting(reg, "SupportMail", "pomoc@kestrin.localhost")));
  replaceAll(page, "{KSERROR}", HtmlEscape(error));
  // The page is written in UTF-8 here and converted last, so its bytes match the charset its meta
  // line declares.
  return utf8ToCp1250(page);
}

std::string HttpHeader(const std::string& fileName, size_t length) {
  // The no-cache lines and the past expiry date keep a browser from reusing a block page for the
  // same address later.
  return std::string("HTTP/1.0 200 OK\r\n") + "Content-Type: " + (IsHtml(fileName) ? "text/html" : "image/gif") +
         "\r\nConnection: Close\r\n"
         "Cache-control: no-store, no-cache, must-revalidate, post-check=0, pre-check=0\r\n"
         "Pragma: no-cache\r\n"
         "Expires: Mon, 22 Sep 1997 09:00:00 GMT\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

TBlockPages::TBlockPages(TDirectorySet dirs, const Registry& reg) : dirs_(std::move(dirs)), reg_(reg) {}

std::string TBlockPages::ReadTemplate(const std::string& fileName) const {
  std::string path = dirs_.TemplateDir + fileName;
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable template still yields a displayable page that names the path.
  if (!in) return BuiltInErrorPage(path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return BuiltInErrorPage(path + ": read error");
  return ss.str();
}

std::string TBlockPages::Fit(std::string response, bool withHeader) const {
  // With a header the limit covers header and body together; e.g. a 70000-byte response becomes
  // the error page reporting "70000 B".
  if (response.size() <= kMaxResponseSize) return response;
  // Never send a cut page: the browser gets the error page instead.
  std::string page = BuiltInErrorPage("strona blokady jest za duża (" + std::to_string(response.size()) + " B)");
  return withHeader ? HttpHeader("error.html", page.size()) + page : page;
}

std::string TBlockPages::ExpandedTemplate(const std::string& fileName) const {
  std::string path = dirs_.TemplateDir + fileName;
  struct stat st{};
  // A path that is not a regular file reaches ReadTemplate only to produce the error page, and
  // nothing is cached for it.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadTemplate(fileName); // the error page
  // E.g. tv_sec 10 and tv_nsec 5 give 10000000005, so two edits within one second still differ.
  const int64_t mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  {
    std::lock_guard lock(cacheMutex_);
    auto it = cache_.find(fileName);
    // The cached text is reused only when device, inode, size and mtime all match, so an edited
    // file or one replaced by rename is expanded again.
    if (it != cache_.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
        it->second.size == st.st_size && it->second.mtimeNs == mtimeNs)
      return it->second.text;
  }
  // Macros are ASCII, so they are found in the Windows-1250 text as they are.
  std::string text = utf8ToCp1250(ExpandDirMacros(cp1250ToUtf8(ReadTemplate(fileName)), dirs_, reg_));
  // The lock is dropped while reading and expanding, so two threads may expand the same file at
  // once; either result is stored.
  std::lock_guard lock(cacheMutex_);
  if (cache_.size() > 256) cache_.clear(); // local files are many; the pages are four
  cache_[fileName] = {st.st_dev, st.st_ino, st.st_size, mtimeNs, text};
  return text;
}

std::string TBlockPages::BuildPage(const std::string& fileName, bool withHeader, const TBlockInfo& info) const {
  std::string text = ExpandedTemplate(fileName);
  // Keys are ASCII, so they are found in the Windows-1250 text as they are.
  bool html = IsHtml(fileName);
  auto fill = [&](const std::string& v) { return html ? HtmlEscape(v) : v; };
  // User and category are converted to Windows-1250 before escaping. Url keeps the request's own
  // bytes.
  replaceAll(text, "{KSUSER}", fill(utf8ToCp1250(info.User)));
  replaceAll(text, "{KSCATEGORY}", fill(utf8ToCp1250(CategoryName(std::string(1, info.Category)))));
  replaceAll(text, "{KSURL}", fill(info.Url));
  // This key is always filled with nothing.
  replaceAll(text, "{KSMSG}", "");
  // The header is built from the filled text, so Content-Length matches the body actually sent.
  return Fit(withHeader ? HttpHeader(fileName, text.size()) + text : text, withHeader);
}

std::string TBlockPages::BuildNumberedPage(int page, bool withHeader, const TBlockInfo& info) const {
  return BuildPage(PageFileName(page), withHeader, info);
}

std::optional<std::string> TBlockPages::ResolveLocalFile(const std::string& name) const {
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
    return std::nullopt;
  // Any "." or ".." part is refused before the disk is touched.
  for (const auto& part : std::filesystem::path(name))
    if (part == ".." || part == ".") return std::nullopt;
  std::error_code ec;
  auto base = std::filesystem::canonical(dirs_.TemplateDir, ec);
  if (ec) return std::nullopt;
  // canonical follows links and fails for a missing file, which is refused too.
  auto full = std::filesystem::canonical(base / name, ec);
  if (ec || !std::filesystem::is_regular_file(full, ec)) return std::nullopt;
  // A link inside the folder must not lead out of it.
  auto rel = full.lexically_relative(base);
  // E.g. base /t and a link /t/a leading to /etc/x give "../etc/x", which is refused.
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel.string();
}

std::string TBlockPages::BuildLocalFile(const std::string& name, const TBlockInfo& info) const {
  auto rel = ResolveLocalFile(name);
  if (!rel) {
    std::string page = BuiltInErrorPage("niedozwolona nazwa pliku");
    // Always with a header, since this answer goes straight to the browser.
    return HttpHeader("error.html", page.size()) + page;
  }
  return BuildPage(*rel, true, info);
}

} // namespace ks
