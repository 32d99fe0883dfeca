// ksctl update: the updater's side of the update channel (one exchange, or an
// installation followed to its end) and the signing tools of update packages.
#include "Command.h"
#include "Json.h"

#include "Common/BWShareMem.h"
#include "Common/uFilterRecord.h"
#include "Common/uUpdateMsg.h"
#include "Common/uUpdateSign.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"
#include "platform/Text.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

namespace ksctl {
namespace {

namespace fs = std::filesystem;

// Reported by every update command whenever an exchange gets no answer.
constexpr const char* kNoService = "Błąd komunikacji z serwisem programu!";

// value carries the progress for command 5 and result the outcome code. text is converted from the
// channel's code page to UTF-8.
struct Answer {
  uint32_t value = 0;
  int result = 0;
  std::string text; // UTF-8
};

// One exchange with the updater's wait for that command; false when the service did not answer.
bool Exchange(uint8_t command, const std::string& text, Answer& answer) {
  // The zeroed buffer carries the caller's pid, the command byte and the text in code page 1250,
  // limited to TextMax. Transact reuses the same buffer for the reply, so value, result and text
  // are read back from it afterwards.
  std::array<uint8_t, ks::umsg::Size> msg{};
  ks::putLE32(msg.data() + ks::umsg::Pid, static_cast<uint32_t>(::getpid()));
  msg[ks::umsg::Command] = command;
  ks::putShortStr(msg.data() + ks::umsg::Text, ks::umsg::TextMax, ks::utf8ToCp1250(text));
  ks::TBWShareMemClient client(ks::kUpdateChannelSize, ks::kUpdateChannelName);
  client.WaitTime = ks::UpdateCommandWaitTime(command);
  if (!client.Transact(msg.data(), ks::umsg::Size)) return false;
  answer.value = ks::getLE32(msg.data() + ks::umsg::Value);
  answer.result = msg[ks::umsg::Result];
  answer.text = ks::cp1250ToUtf8(ks::getShortStr(msg.data() + ks::umsg::Text, ks::umsg::TextMax));
  return true;
}

// Any number from 1 to 255 is sent. A partial parse resets the command to 0, so it is rejected
// like a non-number.
int Cmd(Args& a) {
  std::string n = a.next("N");
  int command = 0;
  try {
    size_t used = 0;
    command = std::stoi(n, &used);
    if (used != n.size()) command = 0;
  } catch (...) {
  }
  if (command < 1 || command > 255) throw UsageError{"N takes a command number 1 to 7, not '" + n + "'"};
  std::string text = a.hasNext() ? a.next("TEXT") : std::string();
  a.done();
  Answer ans;
  if (!Exchange(static_cast<uint8_t>(command), text, ans)) throw Failure{kNoService};
  std::cout << JsonObject()
                   .num("value", static_cast<int64_t>(ans.value))
                   .num("result", static_cast<int64_t>(ans.result))
                   .str("text", ans.text)
                   .done()
            << "\n";
  return 0;
}
Registration regCmd("update cmd", "update cmd N [TEXT]", Cmd);

// Command 4 starts the installation, and a result other than 1 prints its text and exits with 1.
// Command 5 is then polled every 200 ms, printing each non-empty text, until the value reaches
// 100. The exit code is 0 only when the final result is 1.
int Install(Args& a) {
  a.done();
  Answer ans;
  if (!Exchange(4, {}, ans)) throw Failure{kNoService};
  if (ans.result != 1) {
    if (!ans.text.empty()) std::cout << ans.text << "\n";
    return 1;
  }
  // As the updater does: command 5 until the progress reaches 100.
  for (;;) {
    if (!Exchange(5, {}, ans)) throw Failure{kNoService};
    if (!ans.text.empty()) std::cout << ans.text << "\n";
    if (ans.value >= 100) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::cout << JsonObject().num("result", static_cast<int64_t>(ans.result)).done() << "\n";
  return ans.result == 1 ? 0 : 1;
}
Registration regInstall("update install", "update install", Install);

std::string ReadOrFail(const std::string& path) {
  auto data = ks::readWholeFile(path);
  if (!data) throw Failure{"Nie można odczytać pliku: " + path};
  return *data;
}

// O_EXCL refuses an existing file, and O_NOFOLLOW refuses a symlink as the last path part. The
// private key is written as hex with a newline; only the public key's hex is printed. A short
// write is a failure.
int Keygen(Args& a) {
  std::string dir = a.next("DIR");
  a.done();
  ks::TEd25519Key priv = ks::NewSigningKey();
  std::string path = (fs::path(dir) / "update-signing.key").string();
  // Readable by its owner alone, and never written over an existing key.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Failure{"Nie można utworzyć pliku: " + path + " (" + std::strerror(errno) + ")"};
  std::string hex = ks::toHex(priv.data(), priv.size()) + "\n";
  bool ok = ::write(fd, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size());
  ::close(fd);
  if (!ok) throw Failure{"Nie można zapisać pliku: " + path};
  ks::TEd25519Key pub = ks::PublicKeyOf(priv);
  std::cout << ks::toHex(pub.data(), pub.size()) << "\n";
  return 0;
}
Registration regKeygen("update keygen", "update keygen DIR", Keygen);

// The key file must decode to exactly kEd25519KeySize bytes. The signature's hex is written
// atomically next to FILE, under its name plus the signature suffix.
int Sign(Args& a) {
  std::string keyFile = a.next("KEYFILE");
  std::string file = a.next("FILE");
  a.done();
  auto key = ks::fromHex(ReadOrFail(keyFile));
  if (!key || key->size() != ks::kEd25519KeySize)
    throw Failure{"Plik klucza nie zawiera 64 cyfr szesnastkowych: " + keyFile};
  ks::TEd25519Key priv{};
  std::copy(key->begin(), key->end(), priv.begin());
  auto sig = ks::SignBytes(priv, ReadOrFail(file));
  ks::atomicWriteFile(file + ks::kSignatureSuffix, ks::toHex(sig.data(), sig.size()) + "\n");
  return 0;
}
Registration regSign("update sign", "update sign KEYFILE FILE", Sign);

// A missing signature file counts as invalid. Trusted keys come from the registry, and the exit
// code is 1 when the signature is not valid.
int Verify(Args& a) {
  std::string file = a.next("FILE");
  a.done();
  std::string bytes = ReadOrFail(file);
  auto sig = ks::readWholeFile(file + ks::kSignatureSuffix);
  bool ok = sig && ks::SignatureTrusted(ks::TrustedUpdateKeys(ks::Registry()), bytes, *sig);
  std::cout << JsonObject().boolean("valid", ok).done() << "\n";
  return ok ? 0 : 1;
}
Registration regVerify("update verify", "update verify FILE", Verify);

// The digest lines of files below DIR, to put into a script before it is signed.
int Digest(Args& a) {
  // Every remaining argument is a file name relative to DIR. Lines are printed as each file is
  // hashed, so an unreadable file fails after the earlier lines are already out.
  std::string dir = a.next("DIR");
  if (!a.hasNext()) throw UsageError{"name at least one FILE below DIR"};
  std::vector<std::string> files;
  while (a.hasNext()) files.push_back(a.next("FILE"));
  for (const auto& f : files)
    std::cout << "#sha256\t" << f << "\t" << ks::Sha256Hex(ReadOrFail((fs::path(dir) / f).string())) << "\n";
  return 0;
}
Registration regDigest("update digest", "update digest DIR FILE...", Digest);

} // namespace
} // namespace ksctl
