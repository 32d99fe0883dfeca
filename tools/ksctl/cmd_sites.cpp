// ksctl sites: the parent's own allowed and forbidden addresses ("allow.mem",
// "deny.mem") with the options dialog's rules. `ksctl urls compile` and
// `ksctl cmd user-urls` then do what the dialog's OK does.
#include "Command.h"

#include "Common/uDBFiles.h"
#include "platform/FileUtil.h"

#include <iostream>
#include <string>

namespace ksctl {
namespace {

struct ListChoice {
  bool deny = false;
  std::string file;
  size_t urlMax = 0;
};

ListChoice Choose(Args& a) {
  std::string which = a.next("allow|deny");
  if (which == "allow") return {false, ks::AllowMemFileName(), ks::kAllowUrlMax};
  if (which == "deny") return {true, ks::DenyMemFileName(), ks::kDenyUrlMax};
  throw UsageError{"the list is allow or deny, not '" + which + "'"};
}

// The address as the dialog keeps it; line and field breaks are refused, since
// each entry is one line of TAB-separated fields.
std::string Address(const std::string& typed) {
  if (typed.find_first_of("\t\r\n") != std::string::npos)
    throw Failure{"Adres nie może zawierać znaku tabulacji ani końca wiersza."};
  std::string url = ks::NormalMemAddress(typed);
  if (url.empty()) throw Failure{"Wypełnij pole adres !"};
  return url;
}

void Write(const ListChoice& l, const std::vector<ks::TMemEntry>& rows) {
  try {
    ks::WriteMemList(l.file, rows, l.urlMax);
  } catch (const std::exception& e) {
    throw Failure{e.what()};
  }
}

int List(Args& a) {
  ListChoice l = Choose(a);
  a.done();
  for (const auto& e : ks::ReadMemList(l.file, l.urlMax)) std::cout << e.Url << "\t" << e.Category << "\t" << e.IsSend << "\n";
  return 0;
}

int Add(Args& a) {
  ListChoice l = Choose(a);
  std::string url = Address(a.next("URL"));
  char category = 'P';
  if (a.hasNext()) {
    std::string c = a.next("CATEGORY");
    if (!l.deny) throw UsageError{"an allowed address takes no category"};
    if (c.size() != 1 || std::string("PSVDRHC").find(c[0]) == std::string::npos)
      throw UsageError{"the category is one of P S V D R H C, not '" + c + "'"};
    category = c[0];
  }
  a.done();
  RequireWriteRight(l.file);
  auto rows = ks::ReadMemList(l.file, l.urlMax);
  rows.push_back(ks::NewMemEntry(url, l.deny, category));
  Write(l, rows);
  std::cout << "Added " << rows.back().Url << " to " << l.file << "\n";
  return 0;
}

int Remove(Args& a) {
  ListChoice l = Choose(a);
  std::string url = Address(a.next("URL"));
  a.done();
  RequireWriteRight(l.file);
  auto rows = ks::ReadMemList(l.file, l.urlMax);
  size_t before = rows.size();
  std::erase_if(rows, [&](const ks::TMemEntry& e) { return e.Url == url; });
  if (rows.size() == before) throw Failure{"Brak adresu " + url + " w pliku " + l.file};
  Write(l, rows);
  std::cout << "Removed " << url << " from " << l.file << "\n";
  return 0;
}

Registration regList("sites list", "sites list allow|deny", List);
Registration regAdd("sites add", "sites add allow|deny URL [CATEGORY]", Add);
Registration regRemove("sites remove", "sites remove allow|deny URL", Remove);

} // namespace
} // namespace ksctl
