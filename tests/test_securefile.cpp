/*
 * Checks the scrambled record file with its check values. It covers a fixed check table and header
 * layout, records that round-trip and are XOR-scrambled on disk, a report for any single flipped
 * byte in the header or a record, and the way errors reach handlers or are thrown. The fixture
 * gives each test a fresh path in a temporary folder. makeFile builds a file there, which tests
 * then reopen through a second object of the same record size. Reports attaches to OnError so
 * errors are collected rather than thrown, and flipByte damages the file in place between runs.
 */
#include "TestUtil.h"

#include "Common/BWSecureFile.h"
#include "Common/KsError.h"
#include "platform/Root.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>

using namespace ks;

namespace {

// Deterministic record contents where byte i is seed + 7*i modulo 256. Seed 0 gives 0, 7, 14, and
// byte 37 wraps to 259 - 256 = 3, so different seeds give different records of the same size.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Collects the reports of a file object instead of letting them throw.
struct Reports {
  std::vector<std::string> msgs;
  // Replaces OnError on the given object, and the handler keeps a pointer to this Reports, so the
  // Reports must outlive any error the object raises.
  void attach(TBWSecureFile& f) {
    f.OnError = [this](TBWSecureFile*, const std::string& m) { msgs.push_back(m); };
  }
};

// Toggles the lowest bit of one byte in place. The stream is opened for reading and writing
// without truncation, and the write position is set again because get() moved past the byte. A
// one-bit change is the smallest damage the check values must catch.
void flipByte(const std::string& path, long offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(offset);
  char c;
  f.get(c);
  f.seekp(offset);
  f.put(static_cast<char>(c ^ 0x01));
}

class SecureFile : public ::testing::Test {
protected:
  kstest::TempDir tmp;
  std::string path = tmp.str() + "/f.dat";

  // Creates a file with version numbers 1 and 1 and description "opis", then appends
  // pattern(recSize, 0), pattern(recSize, 1) and so on. An ASSERT failure here only returns from
  // this helper, so the calling test carries on with a partial file.
  void makeFile(uint16_t recSize, int records) {
    TBWSecureFile f(recSize, path);
    ASSERT_TRUE(f.CreateNew(1, 1, "opis"));
    for (int i = 0; i < records; ++i) ASSERT_TRUE(f.AppendRecord(pattern(recSize, static_cast<uint8_t>(i)).data()));
    f.Close();
  }
};

} // namespace

TEST(CheckTable, IsFrozen) {
  // Every program reads every other's files: this table must never change.
  const auto& t = SecureCheckTable();
  EXPECT_EQ(t[0], 0x5AA5);
  EXPECT_EQ(t[1], 0x9A64);
  EXPECT_EQ(t[255], 0x1AE5);
  const char* s = "123456789";
  // Fixed check value of the nine ASCII digits; any change to the table or to CheckValue shows up
  // here.
  EXPECT_EQ(CheckValue(reinterpret_cast<const uint8_t*>(s), 9), 0x2606);
}

TEST_F(SecureFile, HeaderBytesAreLaidOutAsStored) {
  {
    TBWSecureFile f(1252, path);
    ASSERT_TRUE(f.CreateNew(1, 1, "Baza użytkowników"));
    // Set after CreateNew, so the value read back at offset 157 is this one.
    f.SetModified(39448.5);
    f.Close();
  }
  std::string b = kstest::readFile(path);
  // A file with no records is exactly its 168-byte header.
  ASSERT_EQ(b.size(), 168u);
  // A length byte of 8 followed by the eight signature characters.
  EXPECT_EQ(b.substr(0, 9), std::string("\x08" "BWec0001"));
  // Record size stored little-endian in bytes 10 and 11.
  EXPECT_EQ(static_cast<uint8_t>(b[10]) | static_cast<uint8_t>(b[11]) << 8, 1252);
  // Both version numbers given to CreateNew are 1, and bytes 16 and 20 each hold 1.
  EXPECT_EQ(b[16], 1);
  EXPECT_EQ(b[20], 1);
  EXPECT_EQ(static_cast<uint8_t>(b[64]), 17); // description length in Windows-1250 bytes
  double modified;
  // The modified time is a raw 8-byte double at offset 157, copied out with memcpy because that
  // offset is not aligned.
  std::memcpy(&modified, b.data() + 157, 8);
  EXPECT_EQ(modified, 39448.5);
  TBWSecureFile g(1252, path);
  ASSERT_TRUE(g.OpenReadOnly());
  EXPECT_EQ(g.GetDescription(), "Baza użytkowników");
  EXPECT_EQ(g.GetVersionText(), "1.1");
  EXPECT_EQ(GetDatFileVersion(path), "1.1");
  // A file that cannot be opened gives an empty version text rather than an error.
  EXPECT_EQ(GetDatFileVersion(tmp.str() + "/missing.dat"), "");
}

TEST_F(SecureFile, RecordsRoundTripAndAreScrambledOnDisk) {
  makeFile(300, 3);
  TBWSecureFile f(300, path);
  ASSERT_TRUE(f.Open());
  EXPECT_EQ(f.GetRecCount(), 3);
  EXPECT_EQ(f.GetAppendCount(), 3);
  std::vector<uint8_t> rec(300);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(f.ReadRecord(i, rec.data()));
    EXPECT_EQ(rec, pattern(300, static_cast<uint8_t>(i)));
  }
  std::string b = kstest::readFile(path);
  // Each 300-byte record takes 302 bytes after the header: the record and its 2-byte check value.
  EXPECT_EQ(b.size(), 168u + 3 * 302);
  // Byte i is XORed with the low byte of T[i mod 256]: byte 256 like byte 0.
  const auto& t = SecureCheckTable();
  // Indices 256 and 299 lie past the table's 256 entries and must reuse its start.
  for (size_t i : {0u, 1u, 255u, 256u, 299u})
    EXPECT_EQ(static_cast<uint8_t>(b[168 + i]), static_cast<uint8_t>(pattern(300, 0)[i] ^ (t[i % 256] & 0xFF))) << i;
}

TEST_F(SecureFile, EverySingleByteChangeOfAHeaderIsCaught) {
  makeFile(4, 1);
  {
    TBWSecureFile f(4, path);
    ASSERT_TRUE(f.Open());
    f.SetDescription("x");
    f.Close();
  }
  std::string good = kstest::readFile(path);
  // Offsets 0 to 165 cover the header up to its last two bytes. Each run starts from the intact
  // copy, so only one byte differs.
  for (long off = 0; off < 166; ++off) {
    kstest::writeFile(path, good);
    flipByte(path, off);
    TBWSecureFile f(4, path);
    Reports r;
    r.attach(f);
    // Open's result is not checked here; what matters is exactly one header report.
    f.Open();
    ASSERT_EQ(r.msgs.size(), 1u) << "offset " << off;
    EXPECT_EQ(r.msgs[0], "File: " + path + " - Header error!");
  }
}

TEST_F(SecureFile, EverySingleByteChangeOfARecordIsCaught) {
  makeFile(40, 2);
  std::string good = kstest::readFile(path);
  // With 40-byte records plus 2 check bytes, record 1 spans offsets 168+42 up to 168+84.
  for (long off = 168 + 42; off < 168 + 84; ++off) { // record 1 and its check value
    kstest::writeFile(path, good);
    flipByte(path, off);
    TBWSecureFile f(40, path);
    Reports r;
    r.attach(f);
    // Damage to a record is not noticed at open time, only when that record is read.
    ASSERT_TRUE(f.Open());
    std::vector<uint8_t> rec(40, 0xAB);
    EXPECT_FALSE(f.ReadRecord(1, rec.data())) << "offset " << off;
    EXPECT_EQ(rec, std::vector<uint8_t>(40, 0xAB)); // nothing copied out
    ASSERT_EQ(r.msgs.size(), 1u);
    EXPECT_EQ(r.msgs[0], "File: " + path + " - parity error!");
    EXPECT_TRUE(f.ReadRecord(0, rec.data())); // the neighbour is untouched
  }
}

TEST_F(SecureFile, OwnerKeyIsScrambledAndChecked) {
  kstest::TempDir rootDir;
  std::filesystem::create_directories(rootDir.path() / "etc");
  kstest::writeFile(rootDir.path() / "etc/machine-id", "1a2b3c4d5e6f00000000000000000000\n");
  auto root = rootDir.path();
  // Points the installation root at the folder holding the machine-id file, so the machine key
  // comes from it. It is reset below so later tests see the normal root.
  setInstallRootForTesting(&root);
  makeFile(4, 0);
  {
    TBWSecureFile f(4, path);
    // The key this test expects from the machine-id written above.
    EXPECT_EQ(f.GetMachineKey(), "1A2B-3C4D");
    f.StampMachineKey(); // opens the file itself and leaves it open
    EXPECT_TRUE(f.IsOpen());
  }
  setInstallRootForTesting(nullptr);
  std::string b = kstest::readFile(path);
  // Byte 24 holds the key's length of 9 characters, and the key itself follows from byte 25.
  EXPECT_EQ(b[24], 9);
  EXPECT_EQ(b.find("1A2B-3C4D"), std::string::npos); // not in the clear
  // The key's first character is XORed with the low byte of table entry 0, the same scrambling as
  // record bytes.
  EXPECT_EQ(static_cast<uint8_t>(b[25]), static_cast<uint8_t>('1' ^ (SecureCheckTable()[0] & 0xFF)));
  TBWSecureFile f(4, path);
  ASSERT_TRUE(f.OpenReadOnly());
  EXPECT_EQ(f.GetOwnerKey(), "1A2B-3C4D");
}

TEST_F(SecureFile, ShortFileReportsReadThenHeaderErrorAndStaysOpen) {
  // An empty file and one shorter than the 168-byte header.
  for (std::string content : {std::string(), std::string(100, 'x')}) {
    kstest::writeFile(path, content);
    TBWSecureFile f(4, path);
    Reports r;
    r.attach(f);
    EXPECT_FALSE(f.Open());
    // Even after a failed Open the handle stays open, so Close is still required.
    EXPECT_TRUE(f.IsOpen());
    ASSERT_EQ(r.msgs.size(), 2u);
    // Read errors carry a system message after a fixed prefix, so only the prefix is compared.
    EXPECT_EQ(r.msgs[0].rfind("File: " + path + " Read Error: ", 0), 0u);
    EXPECT_EQ(r.msgs[1], "File: " + path + " - Header error!");
    f.Close();
    EXPECT_FALSE(f.IsOpen());
  }
}

TEST_F(SecureFile, ErrorsThrowWithoutHandlersAndReachBothHandlers) {
  TBWSecureFile f(4, tmp.str() + "/missing.dat");
  try {
    // With no handler set, the error is thrown as EKsError carrying the full message.
    f.Open();
    FAIL() << "no exception";
  } catch (const EKsError& e) {
    EXPECT_EQ(std::string(e.what()), "File: " + tmp.str() + "/missing.dat Open Error: No such file or directory");
  }
  // The ErrorProc lambda captures nothing, so it counts through a static rather than a local.
  static int procCalls = 0;
  int eventCalls = 0;
  f.OnError = [&](TBWSecureFile* sender, const std::string&) {
    EXPECT_EQ(sender, &f);
    ++eventCalls;
  };
  f.ErrorProc = [](TBWSecureFile*, const std::string&) { ++procCalls; };
  // With handlers set, Open returns false instead of throwing, and the error reaches OnError and
  // ErrorProc once each.
  EXPECT_FALSE(f.Open());
  EXPECT_EQ(eventCalls, 1);
  EXPECT_EQ(procCalls, 1);
  TBWSecureFile g(4, tmp.str() + "/no/such/dir/x.dat");
  Reports r;
  r.attach(g);
  // Creating a file in a folder that does not exist fails with a Create Error report.
  EXPECT_FALSE(g.CreateNew(1, 0, ""));
  EXPECT_EQ(r.msgs.at(0).rfind("File: " + tmp.str() + "/no/such/dir/x.dat Create Error: ", 0), 0u);
}

TEST_F(SecureFile, AppendAndOverwriteRules) {
  makeFile(8, 2);
  TBWSecureFile f(8, path);
  EXPECT_FALSE(f.IsOpen());
  ASSERT_TRUE(f.AppendRecord(pattern(8, 9).data())); // opens, appends and closes again
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.GetRecCount(), 3);
  EXPECT_EQ(f.GetAppendCount(), 3);
  // Header after three appends, kept to compare once an overwrite has happened.
  std::string before = kstest::readFile(path).substr(0, 168);
  ASSERT_TRUE(f.Open());
  ASSERT_TRUE(f.WriteRecord(2, pattern(8, 42).data())); // an overwrite
  f.Close();
  std::string after = kstest::readFile(path);
  EXPECT_EQ(after.substr(0, 168), before); // header untouched
  TBWSecureFile g(8, path);
  ASSERT_TRUE(g.OpenReadOnly());
  std::vector<uint8_t> rec(8);
  ASSERT_TRUE(g.ReadRecord(2, rec.data()));
  EXPECT_EQ(rec, pattern(8, 42));
  // A read-only object cannot write.
  Reports r;
  r.attach(g);
  EXPECT_FALSE(g.WriteRecord(0, rec.data()));
  // The prefix identifies the failure as a write; the system text after it is not compared.
  EXPECT_EQ(r.msgs.at(0).rfind("File: " + path + " Write Error: ", 0), 0u);
}

TEST_F(SecureFile, ReadersNeverSeeATornRecordWhileAnotherProcessRewrites) {
  constexpr uint16_t kSize = 4000; // records that straddle pages
  constexpr int kRecs = 8;
  {
    TBWSecureFile f(kSize, path);
    f.CreateNew(1, 1, "");
    // Eight zero-filled records, so every reader has something to read from the start; the writer
    // then rewrites records 0 to 7 in place.
    for (int i = 0; i < kRecs; ++i) f.WriteRecord(i, std::vector<uint8_t>(kSize, 0).data());
  }
  // The writer fills each record with a byte equal to the generation, g = 1 to 2999, so a mixed
  // record would hold two different byte values.
  pid_t writer = fork();
  if (writer == 0) {
    TBWSecureFile f(kSize, path);
    f.OnError = [](TBWSecureFile*, const std::string&) {};
    f.Open();
    for (int g = 1; g < 3000; ++g)
      for (int i = 0; i < kRecs; ++i) f.WriteRecord(i, std::vector<uint8_t>(kSize, static_cast<uint8_t>(g)).data());
    // _exit leaves the child without running the test framework's exit handling or static
    // destructors.
    _exit(0);
  }
  std::vector<pid_t> readers;
  for (int r = 0; r < 2; ++r) {
    pid_t pid = fork();
    if (pid == 0) {
      int bad = 0, good = 0;
      // Each round opens a new read-only object, so opening while the writer is active is
      // exercised as well.
      for (int round = 0; round < 300; ++round) {
        TBWSecureFile f(kSize, path);
        f.OnError = [](TBWSecureFile*, const std::string&) {};
        // A failed open is skipped, not counted.
        if (!f.OpenReadOnly()) continue;
        std::vector<uint8_t> rec(kSize);
        for (int i = 0; i < kRecs; ++i) {
          if (!f.ReadRecord(i, rec.data())) continue; // a torn record is reported, not returned
          // A record that passes its check is one whole generation, never a mix.
          if (std::count(rec.begin(), rec.end(), rec[0]) != kSize) ++bad;
          ++good;
        }
      }
      // Exit status 0 only if no mixed record passed its check and at least one record was read.
      _exit(bad == 0 && good > 0 ? 0 : 1);
    }
    readers.push_back(pid);
  }
  for (pid_t pid : readers) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The writer loops far longer than the readers need, so it is killed once they finish and then
  // reaped.
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
}
