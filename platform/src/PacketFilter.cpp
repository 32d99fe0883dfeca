/*
 * Builds and loads an nftables table that rejects some outgoing traffic of chosen user ids and can
 * redirect their web connections to a local proxy port. BackstopScript renders the whole table as
 * one script. NftPacketFilter runs that script and smaller ones through a single libnftables
 * context, which it creates on first use and guards with a mutex. MarkDecided adds timed entries
 * that let a given connection skip the redirect.
 */
#include "platform/PacketFilter.h"

#include <nftables/libnftables.h>

#include <arpa/inet.h>

#include <cstdio>
#include <mutex>

namespace ks {

namespace {

// Uid 0 is left out, so root is never filtered: {0, 1000, 1001} gives "1000, 1001".
std::string Join(const std::set<uid_t>& uids) {
  std::string out;
  for (uid_t u : uids) {
    if (u == 0) continue;
    if (!out.empty()) out += ", ";
    out += std::to_string(u);
  }
  return out;
}

} // namespace

std::string BackstopScript(const BackstopRules& rules, const std::string& table) {
  const std::string t = "inet " + table;
  const std::string filtered = Join(rules.Filtered);
  std::string blocked;
  // Port pairs are made only for non-zero uids that are also in Filtered, and port 0 is skipped:
  // uid 1000 with ports {22} gives "1000 . 22".
  for (const auto& [uid, ports] : rules.BlockedPorts) {
    if (uid == 0 || !rules.Filtered.count(uid)) continue;
    for (uint16_t p : ports) {
      if (p == 0) continue;
      if (!blocked.empty()) blocked += ", ";
      blocked += std::to_string(uid) + " . " + std::to_string(p);
    }
  }
  std::string s;
  // Created empty first, so that the delete finds it on the first run; all of it
  // is one transaction.
  s += "table " + t + " {}\n";
  s += "delete table " + t + "\n";
  s += "table " + t + " {\n";
  // With no uids, the set is declared without elements, so the rules that test it match nobody.
  s += "  set filtered { typeof meta skuid;" + (filtered.empty() ? "" : " elements = { " + filtered + " }") + " }\n";
  // Each entry holds source port, destination address and destination port, expires on its own
  // timeout, and is filled by MarkDecided.
  s += "  set decided { typeof tcp sport . ip daddr . tcp dport; flags timeout; }\n";
  s += "  set decided6 { typeof tcp sport . ip6 daddr . tcp dport; flags timeout; }\n";
  s += "  set blocked { typeof meta skuid . tcp dport;" + (blocked.empty() ? "" : " elements = { " + blocked + " }") +
       " }\n";
  // Before the redirect, so that a blocked 80 or 443 is refused, not proxied.
  s += "  chain refuse {\n";
  // Priority -150 runs before the nat chain at -100.
  s += "    type filter hook output priority -150; policy accept;\n";
  // UDP to port 443 is refused for filtered users, so HTTPS over UDP cannot pass around the TCP
  // redirect.
  s += "    meta skuid @filtered udp dport 443 reject\n";
  s += "    meta skuid . tcp dport @blocked reject with tcp reset\n";
  s += "  }\n";
  // The divert chain exists only when a proxy port is set.
  if (rules.ProxyPort != 0) {
    const std::string to = " redirect to :" + std::to_string(rules.ProxyPort) + "\n";
    s += "  chain divert {\n";
    s += "    type nat hook output priority -100; policy accept;\n";
    // Loopback destinations are excluded, and a connection already listed in decided skips the
    // redirect.
    s += "    meta skuid @filtered ip daddr != 127.0.0.0/8 tcp dport { 80, 443 } tcp sport . ip daddr . tcp dport != "
         "@decided" + to;
    s += "    meta skuid @filtered ip6 daddr != ::1 tcp dport { 80, 443 } tcp sport . ip6 daddr . tcp dport != "
         "@decided6" + to;
    s += "  }\n";
  }
  s += "}\n";
  return s;
}

namespace {

class NftPacketFilter : public PacketFilter {
public:
  explicit NftPacketFilter(std::string table) : table_(std::move(table)) {}
  ~NftPacketFilter() override {
    if (ctx_) nft_ctx_free(ctx_);
  }

  bool Available(std::string* why) override {
    // A table that is made and removed at once: needs the kernel's support and
    // the right to change this namespace's rules.
    std::string probe = table_ + "_probe";
    std::string err;
    // A failure here leaves the nftables error text in why.
    if (!Run("table inet " + probe + " {}\ndelete table inet " + probe + "\n", &err)) {
      if (why) *why = err;
      return false;
    }
    return true;
  }

  bool Apply(const BackstopRules& rules, std::string* error) override {
    return Run(BackstopScript(rules, table_), error);
  }

  bool Remove(std::string* error) override {
    // Creating the table before deleting it makes removing an absent table succeed.
    return Run("table inet " + table_ + " {}\ndelete table inet " + table_ + "\n", error);
  }

  // Listing fails when the table is absent, and Run discards the printed listing.
  bool Exists() override { return Run("list table inet " + table_ + "\n", nullptr); }

  bool MarkDecided(uint16_t localPort, const std::string& address, uint16_t port, unsigned seconds,
                   std::string* error) override {
    const bool v6 = address.size() == 16;
    if (!v6 && address.size() != 4) {
      if (error) *error = "not an address";
      return false;
    }
    char addr[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, address.data(), addr, sizeof addr);
    return Run("add element inet " + table_ + (v6 ? " decided6 { " : " decided { ") + std::to_string(localPort) +
                   " . " + addr + " . " + std::to_string(port) + " timeout " + std::to_string(seconds ? seconds : 1) +
                   "s }\n",
               error);
  }

private:
  // The context buffers output and errors so that nothing is printed. The mutex serialises every
  // script on the one context, and only the first line of the error text is kept.
  bool Run(const std::string& script, std::string* error) {
    std::lock_guard lock(m_);
    if (!ctx_) {
      ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
      if (!ctx_) {
        if (error) *error = "nftables: no context";
        return false;
      }
      nft_ctx_buffer_output(ctx_);
      nft_ctx_buffer_error(ctx_);
    }
    int rc = nft_run_cmd_from_buffer(ctx_, script.c_str());
    const char* err = nft_ctx_get_error_buffer(ctx_);
    if (rc != 0 && error) {
      std::string text = err ? err : "";
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      // The first line says what failed; the rest repeats the script.
      if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
      *error = text.empty() ? "nftables refused the rules" : text;
    }
    nft_ctx_get_output_buffer(ctx_); // drops what a listing printed
    return rc == 0;
  }

  std::string table_;
  std::mutex m_;
  nft_ctx* ctx_ = nullptr;
};

} // namespace

std::unique_ptr<PacketFilter> MakePacketFilter(const std::string& table) {
  return std::make_unique<NftPacketFilter>(table);
}

} // namespace ks
