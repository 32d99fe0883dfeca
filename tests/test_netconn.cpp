// The packet codec, the packet connection against a test server on 127.0.0.1,
// discovery, and exports 23 and 28 through `kssetup call`.
#include "KsNetTestPeer.h"
#include "TestUtil.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "setup/bwBroadcast.h"
#include "setup/uKsNetConnection.h"

#include <filesystem>
#include <memory>
#include <random>
#include <sstream>

namespace {

using namespace ks;
using namespace ks::net;
using kstest::KsTestPeer;

// Lower-case hexadecimal of every byte, two digits each, for comparing bodies with the golden
// strings.
std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
// Inverse of Hex; a trailing odd digit is ignored because each step needs two characters.
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// A class whose declaration order differs from the wire order only when letter
// case is ignored, with a short string among its properties.
class TPktSortProbe : public TKsPacketObj {
public:
  std::string beta;
  int32_t Alpha = 0;
  bool Gamma = false;
  // Each property pairs a name and a wire kind with a getter and a setter; integers and booleans
  // travel as int64_t inside PropValue and are narrowed back when set.
  const PktPropList& Properties() const override {
    static const PktPropList p = {
        {"beta", PktKind::ShortString, [](const TKsPacketObj& o) { return PropValue(static_cast<const TPktSortProbe&>(o).beta); },
         [](TKsPacketObj& o, const PropValue& v) { static_cast<TPktSortProbe&>(o).beta = std::get<std::string>(v); }},
        {"Alpha", PktKind::Integer, [](const TKsPacketObj& o) { return PropValue(int64_t{static_cast<const TPktSortProbe&>(o).Alpha}); },
         [](TKsPacketObj& o, const PropValue& v) { static_cast<TPktSortProbe&>(o).Alpha = static_cast<int32_t>(std::get<int64_t>(v)); }},
        {"Gamma", PktKind::Boolean, [](const TKsPacketObj& o) { return PropValue(int64_t{static_cast<const TPktSortProbe&>(o).Gamma}); },
         [](TKsPacketObj& o, const PropValue& v) { static_cast<TPktSortProbe&>(o).Gamma = std::get<int64_t>(v) != 0; }},
    };
    return p;
  }
};
// The same properties with Encrypted() true, so its strings go through the packet string cipher.
class TPktCryptProbe : public TPktSortProbe {
public:
  bool Encrypted() const override { return true; }
};

// One golden case: make builds a filled packet, blank a default one to decode into, and hex is the
// expected body.
struct Golden {
  const char* name;
  std::function<std::unique_ptr<TKsPacketObj>()> make;
  std::function<std::unique_ptr<TKsPacketObj>()> blank;
  std::string hex;
};

// A default-constructed packet of type T, used as a decode target.
template <class T> std::unique_ptr<TKsPacketObj> Blank() { return std::make_unique<T>(); }

std::vector<Golden> Goldens() {
  return {
      {"ProtocolVer", [] { return std::make_unique<TPktProtocolVer>(); }, Blank<TPktProtocolVer>, "01000000"},
      {"FileObj", [] { auto p = std::make_unique<TPktFileObj>(); p->FileId = 0x0102; return p; }, Blank<TPktFileObj>, "02010000"},
      {"FileBegin",
       [] { auto p = std::make_unique<TPktFileBegin>(); p->FileId = 7; p->FileName = "a.txt"; p->FileSize = 300; return p; },
       Blank<TPktFileBegin>, "07000000" "05000000" "612e747874" "2c010000"},
      {"FileBeginAns", [] { auto p = std::make_unique<TPktFileBeginAns>(); p->FileId = 7; p->Accepted = true; return p; },
       Blank<TPktFileBeginAns>, "01" "07000000"},
      {"FilePart",
       [] { auto p = std::make_unique<TPktFilePart>(); p->FileId = 1; p->IsLastPart = true; p->RangeBegin = -2; p->RangeEnd = 31744; return p; },
       Blank<TPktFilePart>, "01000000" "01" "feffffff" "007c0000"},
      {"FilePartAns", [] { auto p = std::make_unique<TPktFilePartAns>(); p->FileId = 2; return p; }, Blank<TPktFilePartAns>,
       "00" "02000000"},
      {"FileAbort", [] { auto p = std::make_unique<TPktFileAbort>(); p->FileId = 3; return p; }, Blank<TPktFileAbort>, "03000000"},
      {"FileExec",
       [] { auto p = std::make_unique<TPktFileExec>(); p->CmdShow = 1; p->ExecMode = 2; p->FileName = "a"; p->UserPasswd = "ą"; return p; },
       Blank<TPktFileExec>, "01000000" "02" "02000000" "3536" "00000000" "00000000" "00000000" "02000000" "3865"},
      {"FileExecAns", [] { auto p = std::make_unique<TPktFileExecAns>(); p->ExecErrCode = 5; p->ExecErrMsg = "x"; return p; },
       Blank<TPktFileExecAns>, "05000000" "01000000" "78" "00"},
      {"GetCompInfoAns",
       [] { auto p = std::make_unique<TPktGetCompInfoAns>(); p->CompInfo = "ab"; p->Win32BuildNumber = 0x1234; p->Win32MajorVersion = 6; p->Win32MinorVersion = 1; return p; },
       Blank<TPktGetCompInfoAns>, "02000000" "6162" "34120000" "06000000" "01000000"},
      {"GetFileInfo", [] { auto p = std::make_unique<TPktGetFileInfo>(); p->FileName = "ż"; return p; }, Blank<TPktGetFileInfo>,
       "01000000" "bf"},
      {"GetFileInfoAns", [] { return std::make_unique<TPktGetFileInfoAns>(); }, Blank<TPktGetFileInfoAns>, "00000000"},
      {"SortedIgnoringCase",
       [] { auto p = std::make_unique<TPktSortProbe>(); p->beta = "xy"; p->Alpha = 9; p->Gamma = true; return p; },
       Blank<TPktSortProbe>, "09000000" "02" "7879" "01"},
  };
}

// For each golden case the filled packet encodes to the expected bytes, decoding those bytes into
// a blank packet consumes all of them, and encoding the decoded copy gives the same bytes back.
TEST(NetCodec, GoldenBytesOfEveryPacketClassAndTheirRoundTrip) {
  for (const auto& g : Goldens()) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(Hex(SerializePacket(*g.make())), g.hex);
    auto back = g.blank();
    std::string bytes = Unhex(g.hex);
    // DeserializePacket yields the number of bytes consumed, and nothing when it refuses.
    ASSERT_EQ(DeserializePacket(*back, bytes), bytes.size());
    EXPECT_EQ(Hex(SerializePacket(*back)), g.hex);
    // Every shorter body is refused, never read past.
    for (size_t n = 0; n < bytes.size(); ++n) {
      auto cut = g.blank();
      std::string part = bytes.substr(0, n);
      EXPECT_FALSE(DeserializePacket(*cut, part)) << n;
    }
  }
}

TEST(NetCodec, EncryptedStringsPolishLettersBadHexAndTheShortStringLimit) {
  // 'ą' is 0xB9 in Windows-1250, XOR '7' = 0x8E.
  EXPECT_EQ(CryptPktString(utf8ToCp1250("ą")), "8e");
  EXPECT_EQ(cp1250ToUtf8(DecryptPktString(CryptPktString(utf8ToCp1250("Zażółć gęślą jaźń")))), "Zażółć gęślą jaźń");
  // A pair that is not hexadecimal counts as 32; an odd last digit is dropped.
  std::string expected{char(32 ^ '7'), char(0x56 ^ '1')};
  EXPECT_EQ(DecryptPktString("zz56" "3"), expected);

  // TPktFileExec sends its user name and password through the cipher, so the plain password never
  // appears in the body, yet both come back after decoding.
  TPktFileExec exec;
  exec.UserName = "Łukasz";
  exec.UserPasswd = "tajne";
  TPktFileExec back;
  std::string body = SerializePacket(exec);
  EXPECT_EQ(body.find("tajne"), std::string::npos);
  ASSERT_TRUE(DeserializePacket(back, body));
  EXPECT_EQ(back.UserName, "Łukasz");
  EXPECT_EQ(back.UserPasswd, "tajne");

  // A short string holds 255 bytes, an encrypted one 127 characters of plain text.
  std::string longText(300, 'q');
  // Plain text is cut to 255 bytes; encrypted, each character becomes two hex digits, so at most
  // 127 characters fit, in 254 bytes.
  for (bool crypt : {false, true}) {
    std::unique_ptr<TPktSortProbe> p = crypt ? std::make_unique<TPktCryptProbe>() : std::make_unique<TPktSortProbe>();
    p->beta = longText;
    std::string b = SerializePacket(*p);
    EXPECT_EQ(static_cast<uint8_t>(b[4]), crypt ? 254 : 255);
    std::unique_ptr<TPktSortProbe> q = crypt ? std::make_unique<TPktCryptProbe>() : std::make_unique<TPktSortProbe>();
    ASSERT_TRUE(DeserializePacket(*q, b));
    EXPECT_EQ(q->beta, std::string(crypt ? 127 : 255, 'q'));
  }
}

TEST(NetCodec, FramesSplitJoinedWrongMagicTooLongAndLengthsPastTheBody) {
  TPktFileBegin offer;
  offer.FileName = "x";
  // Two frames that will be joined: a file offer, then an empty ping.
  std::string one = EncodeFrame(ptFileBegin, SerializePacket(offer)), two = EncodeFrame(ptPing, "");
  EXPECT_EQ(Hex(two), "fe090c0000000000");
  TKsFrame f;
  size_t used = 0;
  // Every proper prefix of a frame, the header included, asks for more bytes.
  for (size_t n = 0; n < one.size(); ++n) EXPECT_EQ(ParseFrame(one.substr(0, n), f, used), FrameStatus::NeedMore) << n;
  // With both frames joined, the first is returned and used tells where the second starts.
  ASSERT_EQ(ParseFrame(one + two, f, used), FrameStatus::Complete);
  EXPECT_EQ(used, one.size());
  EXPECT_EQ(f.type, ptFileBegin);
  ASSERT_EQ(ParseFrame(std::string(one + two).substr(used), f, used), FrameStatus::Complete);
  EXPECT_EQ(f.type, ptPing);

  // Two bytes are enough to detect a wrong magic.
  EXPECT_EQ(ParseFrame(std::string("\xfe\x0a", 2), f, used), FrameStatus::BadMagic);
  // A body of exactly kMaxPktBody bytes is accepted; one byte more throws on encoding, and a
  // header that claims more is TooLong before any body arrives.
  std::string most(kMaxPktBody, 'x');
  EXPECT_EQ(ParseFrame(EncodeFrame(ptFilePart, most), f, used), FrameStatus::Complete);
  std::string header = EncodeFrame(ptFilePart, "").substr(0, 4) + std::string("\x01\x80\x00\x00", 4); // 32769
  EXPECT_EQ(ParseFrame(header, f, used), FrameStatus::TooLong);
  EXPECT_THROW(EncodeFrame(ptFilePart, most + "x"), std::exception);

  // A string whose length runs past the body.
  TPktGetFileInfo info;
  // Lengths of 1000 and 0xffffffff both run past the three bytes that follow; the second checks
  // the largest 32-bit value too.
  EXPECT_FALSE(DeserializePacket(info, std::string("\xe8\x03\x00\x00" "abc", 7)));
  EXPECT_FALSE(DeserializePacket(info, std::string("\xff\xff\xff\xff" "abc", 7)));
}

TEST(NetCodec, RandomAndTruncatedInputNeverReadsPastTheBody) {
  // The fixed seed makes the 20000 rounds the same on every run.
  std::mt19937 rng(2558);
  std::vector<std::unique_ptr<TKsPacketObj>> objs;
  for (const auto& g : Goldens()) objs.push_back(g.blank());
  objs.push_back(std::make_unique<TPktCryptProbe>());
  for (int round = 0; round < 20000; ++round) {
    size_t n = rng() % 64;
    // Exactly sized heap buffers, so a read past the end is a read past the allocation.
    auto buf = std::make_unique<char[]>(n + 1);
    // About one byte in four is zero, which often makes length fields small enough to point inside
    // the buffer.
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
    std::string_view data(buf.get(), n);
    if (round % 2) {
      // Odd rounds wrap the bytes in a frame of random type and cut it at a random length; a
      // complete parse must never claim more bytes than it was given.
      std::string frame = EncodeFrame(static_cast<uint16_t>(rng()), std::string(data));
      frame.resize(rng() % (frame.size() + 1));
      TKsFrame f;
      size_t used = 0;
      if (ParseFrame(frame, f, used) == FrameStatus::Complete) {
        EXPECT_LE(used, frame.size());
      }
    }
    // Every packet class decodes the same raw bytes, and a success must not report more than n
    // bytes consumed.
    for (auto& o : objs) {
      auto got = DeserializePacket(*o, data);
      if (got) {
        EXPECT_LE(*got, n);
      }
    }
  }
}

// The connection runs on this thread: every wait turns its loop.
class NetConnTest : public ::testing::Test {
protected:
  void SetUp() override {
    conn.Addr = "127.0.0.1";
    conn.Port = peer.portText();
    conn.SetTimeOut(5000);
    conn.OnLog = [this](const std::string& s) { log += s + "\n"; };
    conn.OnDisconnected = [this] { ++disconnects; };
  }
  // Calls ProcessMessages(0) before each check of f, until f holds or ms runs out; returns whether
  // f held.
  bool Pump(const std::function<bool()>& f, int ms = 10000) {
    return kstest::waitUntil([&] {
      conn.ProcessMessages(0);
      return f();
    }, std::chrono::milliseconds(ms));
  }
  // Connected, and the peer holds the connection.
  void Open() {
    // Both ends must see the connection before the test goes on.
    ASSERT_TRUE(conn.Connect()) << log;
    ASSERT_TRUE(kstest::waitUntil([&] { return peer.connected(); }));
  }
  KsTestPeer peer;
  TKsNetConnection conn;
  std::string log;
  int disconnects = 0;
};

TEST_F(NetConnTest, PingAnsweredAndNothingListening) {
  // Ping gives 1 when the peer answers and 0 when it does not within the timeout; after an answer
  // no request is left pending.
  EXPECT_EQ(conn.Ping(), 1) << log;
  EXPECT_EQ(conn.PendingRequests(), 0);
  EXPECT_EQ(conn.PeerAddr(), "127.0.0.1");
  peer.answerPings = false;
  conn.SetTimeOut(300);
  EXPECT_EQ(conn.Ping(), 0);

  // A port nothing listens on fails the ping and logs a socket error; a port that is not a number
  // fails too.
  TKsNetConnection dead;
  dead.Addr = "127.0.0.1";
  dead.Port = std::to_string(kstest::deadPort());
  dead.SetTimeOut(2000);
  std::string deadLog;
  dead.OnLog = [&](const std::string& s) { deadLog += s; };
  EXPECT_EQ(dead.Ping(), 0);
  EXPECT_NE(deadLog.find("WinsockError: "), std::string::npos) << deadLog;
  dead.Port = "not-a-port";
  EXPECT_EQ(dead.Ping(), 0);
}

TEST_F(NetConnTest, FilesGoOutInPartsOneAtATime) {
  struct Case {
    size_t size;
    std::vector<std::pair<int32_t, int32_t>> ranges;
  };
  // Sizes around one part: an empty file still sends a single 0..0 part, and 31745 bytes need a
  // full part of 31744 and a one-byte tail.
  std::vector<Case> cases = {{0, {{0, 0}}}, {1, {{0, 1}}}, {31744, {{0, 31744}}}, {31745, {{0, 31744}, {31744, 31745}}}};
  Open();
  std::vector<TKsFileState> outcome(cases.size(), TKsFileState::Waiting);
  int empties = 0;
  conn.OnFileListEmpty = [&] { ++empties; };
  std::vector<std::string> contents;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string c;
    for (size_t k = 0; k < cases[i].size; ++k) c.push_back(static_cast<char>(k * 7 + i));
    contents.push_back(c);
    // Each file has its own progress callback, which writes its latest state into outcome.
    ASSERT_TRUE(conn.SendFile(new std::stringstream(c), true, "plik" + std::to_string(i) + ".bin",
                              [&outcome, i](const TKsNetFileInfoRec& r) { outcome[i] = r.State; }));
  }
  // Only the first is offered before it is done.
  ASSERT_TRUE(Pump([&] { return empties > 0; })) << log;
  auto files = peer.files();
  ASSERT_EQ(files.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].size);
    // The peer keys files by the FileId they were offered under: 1 for the first SendFile, 2 for
    // the next, and so on.
    auto& f = files[static_cast<uint16_t>(i + 1)];
    EXPECT_EQ(outcome[i], TKsFileState::Done);
    EXPECT_EQ(f.offer.FileSize, static_cast<int32_t>(cases[i].size));
    EXPECT_EQ(f.offer.FileName, "plik" + std::to_string(i) + ".bin");
    EXPECT_EQ(f.bytes, contents[i]);
    ASSERT_EQ(f.parts.size(), cases[i].ranges.size());
    for (size_t p = 0; p < f.parts.size(); ++p) {
      EXPECT_EQ(f.parts[p].RangeBegin, cases[i].ranges[p].first);
      EXPECT_EQ(f.parts[p].RangeEnd, cases[i].ranges[p].second);
      EXPECT_EQ(f.parts[p].IsLastPart, p + 1 == f.parts.size());
    }
  }
  // The peer saw each offer only after the file before it was done.
  int running = 0;
  // running rises at each offer and falls at each last part, so an offer made while another file
  // is still going fails the check.
  for (auto& fr : peer.frames()) {
    if (fr.type == ptFileBegin) {
      EXPECT_EQ(running++, 0);
    }
    if (fr.type == ptFilePart) {
      TPktFilePart part;
      DeserializePacket(part, fr.body);
      if (part.IsLastPart) --running;
    }
  }
  // After all four files nothing is pending and the connection is still open.
  EXPECT_EQ(conn.PendingRequests(), 0);
  EXPECT_TRUE(conn.Connected());
}

// A stream that claims 2 GiB without holding it.
class HugeBuf : public std::streambuf {
protected:
  // Seeking from the end reports 2^31 + off, so the stream looks 2147483648 bytes long, one more
  // than int32_t holds.
  pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode) override {
    pos_ = (dir == std::ios::end ? off_type{1} << 31 : dir == std::ios::cur ? pos_ : 0) + off;
    return pos_type(pos_);
  }
  pos_type seekpos(pos_type p, std::ios::openmode) override { return pos_type(pos_ = off_type(p)); }

private:
  off_type pos_ = 0;
};

TEST_F(NetConnTest, AnOfferRefusedByThePeerFailsAndTheNextGoes) {
  Open();
  // 2 GiB cannot be described by the 32-bit fields: not queued at all.
  HugeBuf huge;
  std::iostream hugeStream(&huge);
  // SendFile refuses such a stream at once, so nothing is queued.
  EXPECT_FALSE(conn.SendFile(&hugeStream, false, "huge"));
  EXPECT_TRUE(conn.OutFiles().empty());
  // With offers refused, the file ends as Failed while the connection stays open.
  peer.acceptOffers = false;
  TKsFileState first = TKsFileState::Waiting;
  ASSERT_TRUE(conn.SendFile(new std::stringstream("abc"), true, "a", [&](const TKsNetFileInfoRec& r) { first = r.State; }));
  ASSERT_TRUE(Pump([&] { return first == TKsFileState::Failed; })) << log;
  EXPECT_EQ(conn.PendingRequests(), 0);
  EXPECT_TRUE(conn.Connected());
}

// The peer sends files to the library; the owner gives streams.
class NetIncomingTest : public NetConnTest {
protected:
  // OnFileOffer hands out a stream keyed by FileId and records the offered name; OnFileProgress
  // keeps each file's latest state.
  void SetUp() override {
    NetConnTest::SetUp();
    conn.OnFileOffer = [this](const TPktFileBegin& offer) -> std::iostream* {
      offered.push_back(offer.FileName);
      return &streams[offer.FileId];
    };
    conn.OnFileProgress = [this](const TKsNetFileInfoRec& r) { states[r.Pkt.FileId] = r.State; };
    Open();
  }

public:
  // Offer and Part send packets from the peer's side; Part sends the file bytes after the packet
  // body.
  void Offer(uint16_t id, int32_t size, const std::string& name = "x.bin") {
    TPktFileBegin b;
    b.FileId = id;
    b.FileSize = size;
    b.FileName = name;
    peer.sendPacket(ptFileBegin, &b);
  }
  void Part(uint16_t id, int32_t begin, int32_t end, const std::string& bytes, bool last) {
    TPktFilePart p;
    p.FileId = id;
    p.RangeBegin = begin;
    p.RangeEnd = end;
    p.IsLastPart = last;
    peer.sendPacket(ptFilePart, &p, bytes);
  }
  // The answers of one type the peer got, in order: (FileId, Accepted).
  template <class T> std::vector<std::pair<uint16_t, bool>> Answers(uint16_t type) {
    std::vector<std::pair<uint16_t, bool>> out;
    for (auto& f : peer.framesOfType(type)) {
      T a;
      EXPECT_TRUE(DeserializePacket(a, f.body));
      out.emplace_back(a.FileId, a.Accepted);
    }
    return out;
  }
  // Pumps until the peer has at least n answers of that type.
  bool WaitAnswers(uint16_t type, size_t n) {
    return Pump([&] { return peer.framesOfType(type).size() >= n; });
  }
  std::map<uint16_t, std::stringstream> streams;
  std::map<uint16_t, TKsFileState> states;
  std::vector<std::string> offered;
};

TEST_F(NetIncomingTest, FilesComeInPartsAndAreKeptWhereTheOwnerSays) {
  std::vector<size_t> sizes = {0, 1, 31744, 31745};
  std::vector<std::string> contents;
  for (size_t i = 0; i < sizes.size(); ++i) {
    uint16_t id = static_cast<uint16_t>(10 + i);
    std::string c;
    for (size_t k = 0; k < sizes[i]; ++k) c.push_back(static_cast<char>(k * 13 + i));
    contents.push_back(c);
    Offer(id, static_cast<int32_t>(c.size()), "../../etc/passwd");
  }
  ASSERT_TRUE(WaitAnswers(ptFileBeginAns, sizes.size()));
  for (auto [id, ok] : Answers<TPktFileBeginAns>(ptFileBeginAns)) EXPECT_TRUE(ok) << id;
  // Each accepted incoming file counts as a pending request until it ends.
  EXPECT_EQ(conn.PendingRequests(), 4);
  // Several incoming at once, their parts interleaved.
  size_t parts = 0;
  // Sends the files in rounds of kFilePartSize bytes, one part per file per round, so parts of
  // different files interleave; a file is skipped once begin passes its size or reaches a nonzero
  // size, while the empty file gets its single 0..0 part in the first round. The part that reaches
  // a file's size is marked last.
  for (size_t begin = 0;; begin += kFilePartSize) {
    bool any = false;
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (begin > sizes[i] || (begin == sizes[i] && begin > 0)) continue;
      size_t end = std::min(sizes[i], begin + kFilePartSize);
      Part(static_cast<uint16_t>(10 + i), static_cast<int32_t>(begin), static_cast<int32_t>(end),
           contents[i].substr(begin, end - begin), end == sizes[i]);
      ++parts;
      any = true;
    }
    if (!any) break;
  }
  ASSERT_TRUE(WaitAnswers(ptFilePartAns, parts));
  for (auto [id, ok] : Answers<TPktFilePartAns>(ptFilePartAns)) EXPECT_TRUE(ok) << id;
  for (size_t i = 0; i < sizes.size(); ++i) {
    uint16_t id = static_cast<uint16_t>(10 + i);
    EXPECT_EQ(states[id], TKsFileState::Done) << sizes[i];
    // Each stream holds exactly the bytes that were sent.
    EXPECT_EQ(streams[id].str(), contents[i]) << sizes[i];
  }
  EXPECT_EQ(offered.front(), "../../etc/passwd"); // only a description for the owner
  EXPECT_EQ(conn.PendingRequests(), 0);
}

TEST_F(NetIncomingTest, PartsOutOfRangeAreRefusedAndFailOnlyTheirFile) {
  struct Case {
    const char* what;
    int32_t size;
    std::function<void(NetIncomingTest&, uint16_t)> send;
  };
  std::vector<Case> cases = {
      {"RangeBegin past the bytes received", 10, [](NetIncomingTest& t, uint16_t id) { t.Part(id, 2, 4, "ab", false); }},
      {"extra bytes longer than the range", 10, [](NetIncomingTest& t, uint16_t id) { t.Part(id, 0, 2, "abc", false); }},
      {"extra bytes shorter than the range", 10, [](NetIncomingTest& t, uint16_t id) { t.Part(id, 0, 4, "abc", false); }},
      {"range beyond the announced size", 2, [](NetIncomingTest& t, uint16_t id) { t.Part(id, 0, 3, "abc", false); }},
      {"negative range", 10, [](NetIncomingTest& t, uint16_t id) { t.Part(id, 0, -3, "", false); }},
      {"last part leaving the file short", 10, [](NetIncomingTest& t, uint16_t id) { t.Part(id, 0, 3, "abc", true); }},
      {"second part repeating the first", 10,
       [](NetIncomingTest& t, uint16_t id) {
         t.Part(id, 0, 3, "abc", false);
         t.Part(id, 0, 3, "abc", false);
       }},
  };
  uint16_t id = 100;
  // Each case uses a fresh FileId and expects only that file to fail.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    size_t before = peer.framesOfType(ptFilePartAns).size();
    Offer(id, c.size);
    // The offer must be accepted before the bad part goes out.
    ASSERT_TRUE(Pump([&] { return conn.PendingRequests() == 1; }));
    c.send(*this, id);
    ASSERT_TRUE(Pump([&] { return states[id] == TKsFileState::Failed; })) << log;
    // The refusal is the last answer the peer gets for this file.
    EXPECT_TRUE(Pump([&] {
      auto answers = Answers<TPktFilePartAns>(ptFilePartAns);
      return answers.size() > before && answers.back() == std::make_pair(id, false);
    }));
    EXPECT_EQ(conn.PendingRequests(), 0);
    EXPECT_TRUE(conn.Connected());
  }
  // A part of no known file is refused too; the connection stays usable.
  Part(999, 0, 1, "a", true);
  // Seven cases give eight part answers, since the repeated part is answered twice, plus one for
  // FileId 999: cases.size() + 2.
  ASSERT_TRUE(WaitAnswers(ptFilePartAns, cases.size() + 2));
  EXPECT_EQ(Answers<TPktFilePartAns>(ptFilePartAns).back(), std::make_pair(uint16_t{999}, false));
  EXPECT_EQ(conn.Ping(), 1);
}

TEST_F(NetIncomingTest, OffersRefusedAbortsAndAnswersOutOfOrder) {
  Offer(1, -5); // no size a file can have
  conn.OnFileOffer = nullptr;
  ASSERT_TRUE(WaitAnswers(ptFileBeginAns, 1));
  Offer(2, 10); // no owner for it
  ASSERT_TRUE(WaitAnswers(ptFileBeginAns, 2));
  EXPECT_EQ(Answers<TPktFileBeginAns>(ptFileBeginAns),
            (std::vector<std::pair<uint16_t, bool>>{{1, false}, {2, false}}));
  EXPECT_TRUE(offered.empty());
  EXPECT_EQ(conn.PendingRequests(), 0);

  // The sender gives up a running file.
  conn.OnFileOffer = [this](const TPktFileBegin& o) -> std::iostream* { return &streams[o.FileId]; };
  Offer(3, 10);
  ASSERT_TRUE(Pump([&] { return conn.PendingRequests() == 1; }));
  TPktFileAbort abort;
  abort.FileId = 3;
  // An abort from the sender fails the file and removes it from InFiles.
  peer.sendPacket(ptFileAbortBySender, &abort);
  ASSERT_TRUE(Pump([&] { return states[3] == TKsFileState::Failed; }));
  EXPECT_TRUE(conn.InFiles().empty());

  // Answers nobody asked for, unknown types and aborts of unknown files change nothing.
  TPktFileBeginAns ans;
  ans.FileId = 77;
  ans.Accepted = true;
  peer.sendPacket(ptFileBeginAns, &ans);
  TPktFilePartAns pans;
  pans.FileId = 77;
  peer.sendPacket(ptFilePartAns, &pans);
  peer.sendPacket(ptFileAbortByReceiver, &abort);
  peer.sendPacket(ptFileExecAns, nullptr);
  peer.sendPacket(ptGetFileInfoAns, nullptr);
  peer.sendPacket(4711, nullptr);
  // A ping still answered shows the connection survived; the unknown type only leaves a log line.
  EXPECT_EQ(conn.Ping(), 1) << log;
  EXPECT_NE(log.find("Packet type 4711 not handled"), std::string::npos) << log;
}

TEST_F(NetConnTest, RequestsForExecComputerAndFileInformation) {
  Open();
  // Requests from the peer: run a file, describe the computer, describe a file.
  TPktFileExec exec;
  exec.FileName = "/bin/sh";
  exec.Params = "-c 'touch /tmp/x'";
  peer.sendPacket(ptFileExec, &exec);
  peer.sendPacket(ptGetCompInfo);
  TPktGetFileInfo info;
  info.FileName = "/etc/shadow";
  peer.sendPacket(ptGetFileInfo, &info);
  ASSERT_TRUE(Pump([&] { return !peer.framesOfType(ptGetFileInfoAns).empty(); })) << log;

  TPktFileExecAns execAns;
  ASSERT_TRUE(DeserializePacket(execAns, peer.framesOfType(ptFileExecAns).at(0).body));
  // The exec request is answered, but reports that nothing ran.
  EXPECT_FALSE(execAns.ExecResult);

  TPktGetCompInfoAns comp;
  ASSERT_TRUE(DeserializePacket(comp, peer.framesOfType(ptGetCompInfoAns).at(0).body));
  // CompInfo starts with System: and carries the major version from its own field.
  EXPECT_EQ(comp.CompInfo.rfind("System: ", 0), 0u) << comp.CompInfo;
  EXPECT_NE(comp.CompInfo.find(" Wersja: " + std::to_string(comp.Win32MajorVersion) + "."), std::string::npos);

  TPktGetFileInfoAns fileAns;
  ASSERT_TRUE(DeserializePacket(fileAns, peer.framesOfType(ptGetFileInfoAns).at(0).body));
  // The file information comes back empty.
  EXPECT_EQ(fileAns.FileInfo, "");

  // Even a handler that says yes cannot make it run.
  conn.OnExecRequest = [](const TPktFileExec&, TPktFileExecAns& a) { a.ExecResult = true; };
  peer.sendPacket(ptFileExec, &exec);
  ASSERT_TRUE(Pump([&] { return peer.framesOfType(ptFileExecAns).size() == 2; }));
  ASSERT_TRUE(DeserializePacket(execAns, peer.framesOfType(ptFileExecAns).at(1).body));
  EXPECT_FALSE(execAns.ExecResult);
}

TEST_F(NetConnTest, HeadersSplitAndFramesJoinedAreBothRead) {
  Open();
  std::string ping = EncodeFrame(ptPing, "");
  // Three bytes of the eight-byte ping frame, on their own.
  peer.send(ping.substr(0, 3));
  // The first half alone answers nothing.
  for (int i = 0; i < 5; ++i) conn.ProcessMessages(10);
  EXPECT_TRUE(peer.framesOfType(ptPong).empty());
  // The rest of the first ping together with two whole pings must give three pongs.
  peer.send(ping.substr(3) + ping + ping);
  ASSERT_TRUE(Pump([&] { return peer.framesOfType(ptPong).size() == 3; })) << log;
  EXPECT_TRUE(conn.Connected());
}

TEST_F(NetConnTest, BadFramesCloseTheConnectionAndFailTheFilesInFlight) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string tooLong = EncodeFrame(ptPing, "").substr(0, 4) + std::string("\x01\x80\x00\x00", 4);
  std::vector<Case> cases = {
      {"wrong magic", std::string("\xfd\x09\x0c\x00\x00\x00\x00\x00", 8)},
      {"body over 32768 bytes", tooLong},
      {"body that does not parse", EncodeFrame(ptFileBegin, std::string("\x01\x00", 2))},
      {"string past the body", EncodeFrame(ptGetFileInfo, std::string("\x10\x00\x00\x00" "ab", 6))},
      {"peer closes", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    int connections = peer.connections();
    // partsBefore marks where this case's parts begin in the peer's frame log.
    size_t partsBefore = peer.framesOfType(ptFilePart).size();
    // Each case opens a new connection and starts a 40000-byte file whose parts the peer leaves
    // unanswered, so the file is still in flight when the stream breaks.
    ASSERT_TRUE(conn.Connect()) << log;
    ASSERT_TRUE(kstest::waitUntil([&] { return peer.connections() == connections + 1 && peer.connected(); }));
    peer.answerParts = false;
    TKsFileState state = TKsFileState::Waiting;
    ASSERT_TRUE(conn.SendFile(new std::stringstream(std::string(40000, 'z')), true, "big",
                              [&](const TKsNetFileInfoRec& r) { state = r.State; }));
    ASSERT_TRUE(Pump([&] { return peer.framesOfType(ptFilePart).size() > partsBefore; })) << log;
    int before = disconnects;
    if (c.bytes.empty())
      peer.closeConnection();
    else
      peer.send(c.bytes);
    // The connection must close, report the disconnect exactly once, fail the file and empty the
    // outgoing list.
    ASSERT_TRUE(Pump([&] { return !conn.Connected(); })) << log;
    EXPECT_EQ(disconnects, before + 1);
    EXPECT_EQ(state, TKsFileState::Failed);
    EXPECT_TRUE(conn.OutFiles().empty());
    // Restored so the next case starts with a peer that answers parts.
    peer.answerParts = true;
  }
}

TEST_F(NetConnTest, TheIdleTimerClosesASilentConnection) {
  // A 200 ms timeout keeps the idle waits short.
  conn.SetTimeOut(200);
  Open();
  // Nothing ever arrives.
  ASSERT_TRUE(Pump([&] { return !conn.Connected(); })) << log;
  // The log names the idle close.
  EXPECT_NE(log.find("idle"), std::string::npos) << log;

  // Something arrived and nothing is pending: the connection stays.
  ASSERT_TRUE(conn.Connect());
  EXPECT_EQ(conn.Ping(), 1);
  // 30 turns of 20 ms, three times the timeout, with nothing pending.
  for (int i = 0; i < 30; ++i) conn.ProcessMessages(20);
  EXPECT_TRUE(conn.Connected()) << log;

  // Half a frame left hanging closes it.
  peer.send(EncodeFrame(ptPing, "").substr(0, 5));
  ASSERT_TRUE(Pump([&] { return !conn.Connected(); })) << log;
  // The timeout that was set is still reported; setting 0 gives 3000.
  EXPECT_EQ(conn.TimeOut(), 200);
  conn.SetTimeOut(0);
  EXPECT_EQ(conn.TimeOut(), 3000);
}

TEST(NetDiscovery, NoAnswerWrongTextsAndTheFirstOfTwo) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> answers;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"no answer", {}, ""},
      {"wrong text ignored", {{"127.0.0.2", "SetKsLANHubX"}, {"127.0.0.3", "SetKsLANHub"}}, "127.0.0.3"},
      {"first of two", {{"127.0.0.2", "SetKsLANHub"}, {"127.0.0.3", "SetKsLANHub"}}, "127.0.0.2"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The hub answers the GetKsLANHub query with each given address and text; Query returns the
    // address of the first answer carrying ServerIdStr, and an empty text when no such answer
    // comes in time.
    kstest::KsTestHub hub("GetKsLANHub", c.answers);
    TBWBroadcastClnt q;
    q.ClientIdStr = "GetKsLANHub";
    q.ServerIdStr = "SetKsLANHub";
    q.Target = "127.0.0.1";
    q.Port = std::to_string(hub.port());
    EXPECT_EQ(q.Query(c.answers.empty() ? 300 : 5000), c.expected);
    // Getting no answer does not count as an error.
    EXPECT_EQ(q.LastError(), "");
    // The hub sees exactly one query per Query call.
    EXPECT_TRUE(kstest::waitUntil([&] { return hub.queries() == 1; }));
  }
  // A default client uses port 8382, its own id strings and the broadcast address.
  TBWBroadcastClnt d;
  EXPECT_EQ(d.Port, "8382");
  EXPECT_EQ(d.ClientIdStr, "BWBrodcastC");
  EXPECT_EQ(d.ServerIdStr, "BWBrodcastS");
  EXPECT_EQ(d.Target, "255.255.255.255");
}

class NetExportsTest : public kstest::RootFixture {
protected:
  void SetUp() override {
    RootFixture::SetUp();
    std::filesystem::create_directories(root / "run/kestrin");
  }
  // Runs kssetup call with the given export number and arguments under the fixture's root.
  kstest::RunResult kssetup(const std::vector<std::string>& args) {
    std::vector<std::string> a{"call"};
    a.insert(a.end(), args.begin(), args.end());
    return kstest::runProgram(kstest::binDir() + "/kssetup", a, {}, {"KESTRIN_ROOT=" + root.string()});
  }
};

TEST_F(NetExportsTest, Export28PingsTheServer) {
  KsTestPeer peer;
  // Two calls in one process, separated by --: export 28 against the peer prints 1, and against a
  // closed port with a 1000 ms timeout it prints 0.
  auto r = kssetup({"28", "127.0.0.1", peer.portText(), "5000", "--", "28", "127.0.0.1",
                    std::to_string(kstest::deadPort()), "1000"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "1\n0\n");
  EXPECT_EQ(peer.framesOfType(ptPing).size(), 1u);
  // The peer got one ping and then saw the connection closed.
  EXPECT_TRUE(kstest::waitUntil([&] { return peer.peerClosed(); }));
}

TEST_F(NetExportsTest, Export23FindsTheHubWhereTheSettingsSay) {
  kstest::KsTestHub hub("GetKsLANHub", {{"127.0.0.2", "SetKsLANHub"}});
  Registry reg;
  // Export 23 takes the hub address and port from these two values under LocalMachine and prints
  // the address that answered.
  reg.write(Hive::LocalMachine, "SOFTWARE\\Kestrin", "LanHubAddress", "127.0.0.1");
  reg.write(Hive::LocalMachine, "SOFTWARE\\Kestrin", "LanHubPort", std::to_string(hub.port()));
  auto r = kssetup({"23"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "127.0.0.2\n");
  // Nobody answering: an empty text after the wait, no error.
  reg.write(Hive::LocalMachine, "SOFTWARE\\Kestrin", "LanHubPort", std::to_string(kstest::deadPort(SOCK_DGRAM)));
  r = kssetup({"23"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "\n");
}

} // namespace
