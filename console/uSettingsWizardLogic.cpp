#include "console/uSettingsWizardLogic.h"

#include "Common/SecureRewrite.h"
#include "platform/Crypto.h"
#include "platform/Text.h"

#include <vector>

namespace ks::console {

namespace {

bool SameText(const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseInsensitive) == 0; }

// Whether two of the first `count` texts are equal, letter case ignored; `skipEmpty`
// leaves empty texts out of the comparison.
bool AnyTwoEqual(const std::array<QString, kWizardSlots>& texts, int count, bool skipEmpty) {
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j) {
      if (skipEmpty && (texts[i].isEmpty() || texts[j].isEmpty())) continue;
      if (SameText(texts[i], texts[j])) return true;
    }
  return false;
}

} // namespace

std::optional<QString> CheckWizardRows(const TWizardRows& rows, int count) {
  if (count < 1) count = 1;
  if (count > kWizardSlots) count = kWizardSlots;
  std::array<QString, kWizardSlots> names, passwords;
  for (int i = 0; i < count; ++i) {
    names[i] = rows[i].Name.trimmed();
    passwords[i] = rows[i].Password.trimmed();
  }
  for (int i = 0; i < count; ++i)
    if (names[i].isEmpty()) return QString::fromUtf8(kWizardNamesMissing);
  if (AnyTwoEqual(names, count, false)) return QString::fromUtf8(kWizardNamesRepeat);
  for (int i = 0; i < count; ++i)
    for (QChar c : passwords[i])
      if (c.isSpace()) return QString::fromUtf8(kWizardPasswordBlank);
  int empty = 0;
  for (int i = 0; i < count; ++i) empty += passwords[i].isEmpty() ? 1 : 0;
  if (empty >= 2) return QString::fromUtf8(kWizardOneWithoutPassword);
  if (AnyTwoEqual(passwords, count, true)) return QString::fromUtf8(kWizardPasswordsRepeat);
  return std::nullopt;
}

TWizardMove ChooseWizardPage(int from, int target, int children, int currentChild) {
  const bool forward = target > from;
  switch (from) {
  case wpChildCount:
    if (forward) return {children == 1 ? wpChildName : wpChildNames, 1};
    break;
  case wpChildName:
  case wpChildNames: return {forward ? wpContent : wpChildCount, 0};
  case wpContent:
    if (forward) return {wpDownloads, 0};
    if (currentChild <= 1) return {children == 1 ? wpChildName : wpChildNames, 0};
    return {wpTime, currentChild - 1};
  case wpDownloads: return {forward ? wpTime : wpContent, 0};
  case wpTime:
    if (!forward) return {wpDownloads, 0};
    if (currentChild >= children) return {wpUpdates, 0};
    return {wpContent, currentChild + 1};
  case wpUpdates: return {forward ? wpEnd : wpTime, 0};
  case wpEnd:
    if (!forward) return {wpUpdates, 0};
    break;
  default: break;
  }
  return {target, 0};
}

std::string NewDefaultPasswordWord() {
  std::string w;
  for (int i = 0; i < 5; ++i) w += static_cast<char>('a' + randomBelow(26));
  return w;
}

// ---------------------------------------------------------------- slots

TWizardSlots::TWizardSlots(const std::string& defaultWord) {
  for (int n = 1; n <= kWizardSlots; ++n) {
    TKsUser u(DefaultChildRecord(), -1);
    u.SetName("Dziecko " + std::to_string(n));
    u.SetStoredPassword(EncipherPasswordText(defaultWord + std::to_string(n)));
    Put(n, u);
  }
}

bool TWizardSlots::Load(const TKsUserFile& users, const std::function<bool()>& askMore, int& filled) {
  filled = 0;
  for (const auto& u : users.Users) {
    if (u->IsParent()) continue;
    if (filled == kWizardSlots) {
      if (askMore && !askMore()) return false;
      break;
    }
    Slots[filled] = u->Record;
    SourceId[filled] = u->GetId();
    ++filled;
  }
  return true;
}

TKsUser TWizardSlots::User(int n) const { return TKsUser(Slots.at(n - 1), -1); }

void TWizardSlots::Put(int n, const TKsUser& u) { Slots.at(n - 1) = u.Record; }

TWizardRow TWizardSlots::Row(int n) const {
  TKsUser u = User(n);
  TWizardRow r;
  r.Name = QString::fromStdString(u.GetName());
  const std::string stored = u.GetStoredPassword();
  if (!stored.empty()) r.Password = QString::fromStdString(DecipherPasswordText(stored));
  return r;
}

void TWizardSlots::StoreRow(int n, const TWizardRow& row) {
  TKsUser u = User(n);
  u.SetName(row.Name.trimmed().left(32).toStdString());
  // An empty field means no password: the enciphered padding alone would count as one.
  const QString pw = row.Password.trimmed().left(31);
  u.SetStoredPassword(pw.isEmpty() ? std::string() : EncipherPasswordText(pw.toStdString()));
  Put(n, u);
}

// ---------------------------------------------------------------- finish

void ReplaceChildren(TKsUserFile& users, const TWizardSlots& kids, int children) {
  if (children < 1) children = 1;
  if (children > kWizardSlots) children = kWizardSlots;
  // The header as it is on disk now: its append counter hands out the new Ids.
  if (!users.Open()) throw EWriteError(users.FileName(), "cannot open");
  const int32_t first = users.GetAppendCount();

  std::vector<uint8_t> records;
  records.reserve(static_cast<size_t>(users.Count() + children) * kUserRecSize);
  size_t count = 0;
  for (const auto& u : users.Users) {
    if (!u->IsParent()) continue;
    records.insert(records.end(), u->Record.begin(), u->Record.end());
    ++count;
  }
  for (int n = 1; n <= children; ++n) {
    const int32_t id = first + n - 1;
    TUserRecord rec = kids.Slots[n - 1];
    rec[urec::IsParent] = 0;
    putLE32(rec.data() + urec::Id, static_cast<uint32_t>(id));
    records.insert(records.end(), rec.begin(), rec.end());
    ++count;
    // The extension properties go first, under Ids nobody uses yet, so that a
    // crash before the rewrite below leaves the old children as they were.
    TKsUserExtProperty ext(id);
    ext.SetDefaults();
    const int32_t source = kids.SourceId[n - 1];
    if (source >= 0) {
      TKsUserExtProperty old(source);
      ext.Assign(old);
    }
    ext.Save();
  }
  users.SetAppendCount(first + children);
  // One rewrite beside and renamed: readers see the old set of children or the new one.
  if (!RewriteSecureFile(users, records.data(), count)) throw EWriteError(users.FileName(), "rewrite failed");
  if (!users.LoadAll()) throw EWriteError(users.FileName(), "cannot read back");
}

void FinishWizard(TKsUserFile& users, TKsHmSettings& settings, TCommandSender& sender, const TWizardSlots& kids,
                  int children, bool updateEnabled) {
  settings.UpdateEnabled = updateEnabled;
  SaveSetting(settings, "UpdateEnabled");
  ReplaceChildren(users, kids, children);
  SendReload(sender);
}

} // namespace ks::console
