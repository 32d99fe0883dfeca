/*
 * Keeps the service's packet-filter table in step with the rules it is given, behind one mutex
 * that every member except the constructor and the static Wanted() takes. Start() decides whether
 * the backstop is on; while it is off Update() and MarkDecided() do nothing and Check() only
 * reports why, and Stop() turns it off again. Reports go through the callback stored by Start()
 * and run while the mutex is held.
 */
#include "service/uBackstop.h"

#include "Common/uKsCommon.h"
#include "platform/Root.h"
#include "platform/Text.h"

#include <cstdlib>

namespace ks {

TBackstop::TBackstop(std::unique_ptr<PacketFilter> filter) : filter_(std::move(filter)) {}

bool TBackstop::Wanted() {
  // Under another root the machine's own rules are not ours to change, unless
  // the installation asks for it (a test in a namespace of its own).
  const bool realRoot = installRoot() == std::filesystem::path("/");
  // Defaults to "1" on the real root and "0" elsewhere; only the exact text "1" turns it on, so
  // "yes" or "true" leave it off.
  const std::string v = InstallationSetting(kBackstopValue, realRoot ? "1" : "0");
  return v == "1";
}

void TBackstop::Start(const std::function<void(const std::string&)>& report) {
  std::lock_guard lock(m_);
  report_ = report;
  on_ = false;
  if (!Wanted()) {
    why_ = "turned off for this installation";
    return;
  }
  // A null filter from the constructor is replaced by the kernel's here, at the first start.
  if (!filter_) filter_ = MakePacketFilter();
  std::string why;
  if (!filter_->Available(&why)) {
    why_ = why.empty() ? "no packet filter" : why;
    if (report_) report_("Kestrin: the backstop under the network filter is off: " + why_);
    return;
  }
  on_ = true;
  why_.clear();
  // Cleared so the first Update() after a start always applies, even rules equal to an earlier
  // run's.
  hasApplied_ = false;
}

void TBackstop::Update(const BackstopRules& rules) {
  std::lock_guard lock(m_);
  if (!on_) return;
  // Applies only on change; a refused Apply leaves applied_ as it was, so the same rules are tried
  // again at the next Update().
  if (hasApplied_ && rules.Filtered == applied_.Filtered && rules.ProxyPort == applied_.ProxyPort &&
      rules.BlockedPorts == applied_.BlockedPorts)
    return;
  std::string err;
  if (!filter_->Apply(rules, &err)) {
    if (report_) report_("Kestrin: the backstop's rules were refused: " + err);
    return;
  }
  applied_ = rules;
  hasApplied_ = true;
}

void TBackstop::MarkDecided(uint16_t localPort, const std::string& address, uint16_t port) {
  std::lock_guard lock(m_);
  // Without applied rules, or with ProxyPort 0, there is no redirect to pass, so nothing is
  // marked; 60 is the minute the header names.
  if (!on_ || !hasApplied_ || applied_.ProxyPort == 0) return;
  std::string err;
  if (!filter_->MarkDecided(localPort, address, port, 60, &err) && report_)
    report_("Kestrin: a decided connection was not let through the backstop: " + err);
}

void TBackstop::Check() {
  std::lock_guard lock(m_);
  if (!on_) {
    // While off, every Check() repeats the reason if the installation wants the table.
    if (Wanted() && report_) report_("Kestrin: the backstop under the network filter is off: " + why_);
    return;
  }
  // Remade from the last applied rules only when the table has gone missing.
  if (!hasApplied_ || filter_->Exists()) return;
  std::string err;
  if (filter_->Apply(applied_, &err)) {
    if (report_) report_("Kestrin: the backstop's table was missing and is made again");
  } else if (report_) {
    report_("Kestrin: the backstop's table is missing and cannot be made again: " + err);
  }
}

void TBackstop::Stop() {
  std::lock_guard lock(m_);
  if (!on_) return;
  std::string err;
  if (!filter_->Remove(&err) && report_) report_("Kestrin: the backstop's table stays: " + err);
  // Turned off even when removal fails; the table then stays, and uninstall removes it if it
  // exists.
  on_ = false;
  hasApplied_ = false;
  why_ = "the service stopped";
}

bool TBackstop::On() const {
  std::lock_guard lock(m_);
  return on_;
}

std::string TBackstop::Status() const {
  std::lock_guard lock(m_);
  return on_ ? std::string("on") : "off: " + why_;
}

// Splits on commas, trims each part and keeps only values of 1 to 5 digits from 1 to 65535,
// duplicates merging in the set. Example: "443,,0,00080," gives {80, 443}: the empty parts and 0
// are dropped and leading zeros pass. The loop runs while from <= size so a trailing empty part is
// examined too.
std::set<uint16_t> ParsePortList(const std::string& text) {
  std::set<uint16_t> out;
  size_t from = 0;
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    std::string part = trim(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (!part.empty() && part.size() <= 5 && part.find_first_not_of("0123456789") == std::string::npos) {
      unsigned long p = std::strtoul(part.c_str(), nullptr, 10);
      if (p > 0 && p <= 65535) out.insert(static_cast<uint16_t>(p));
    }
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

} // namespace ks
