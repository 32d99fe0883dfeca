#include "platform/DateTime.h"
#include "platform/Text.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <array>
#include <vector>

using namespace ks;

TEST(Text, Cp1250MatchesIconvForEveryDefinedByte) {
  iconv_t cd = iconv_open("UTF-8", "CP1250");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  int compared = 0;
  for (int b = 1; b < 256; ++b) {
    char in[1] = {static_cast<char>(b)};
    char out[8] = {};
    char* ip = in;
    char* op = out;
    size_t il = 1, ol = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) continue; // undefined in the code page
    std::string expected(out, op);
    EXPECT_EQ(cp1250ToUtf8(std::string(1, static_cast<char>(b))), expected) << "byte " << b;
    EXPECT_EQ(utf8ToCp1250(expected), std::string(1, static_cast<char>(b))) << "byte " << b;
    ++compared;
  }
  iconv_close(cd);
  EXPECT_GE(compared, 250);
}

TEST(Text, EveryByteSurvivesARoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(utf8ToCp1250(cp1250ToUtf8(all)), all);
}

TEST(Text, UnmappableAndBrokenUtf8BecomeReplacement) {
  EXPECT_EQ(utf8ToCp1250("a\xE2\x82\xACz"), "a\x80z"); // the euro sign exists
  EXPECT_EQ(utf8ToCp1250("x\xE6\x97\xA5y"), "x?y");     // a CJK character does not
  EXPECT_EQ(utf8ToCp1250("x\xC5"), "x?");               // cut sequence
  EXPECT_EQ(utf8ToCp1250("\xF0\x9F\x98\x80"), "?");     // outside the BMP
}

TEST(Text, CaseFoldingFollowsPolishLetters) {
  EXPECT_TRUE(utf8IEquals("ZAŻÓŁĆ GĘŚLĄ JAŹŃ", "zażółć gęślą jaźń"));
  EXPECT_FALSE(utf8IEquals("ą", "a"));
  EXPECT_EQ(utf8Upper("łódź"), "ŁÓDŹ");
  EXPECT_EQ(utf8Lower("Š ß ×"), "š ß ×");
  // Characters outside the code page are kept, not merged into "?".
  EXPECT_FALSE(utf8IEquals("日", "本"));
  EXPECT_EQ(cpIFind(utf8ToCp1250("Ala ma KOTA"), utf8ToCp1250("kot")), 7u);
}

TEST(Text, HexXorEncodingRoundTripsAndFollowsItsRules) {
  const std::array<uint8_t, 7> key = {0x4E, 0xA7, 0x19, 0xD3, 0x62, 0xBC, 0x05};
  for (std::string text : std::vector<std::string>{"", "a", "C:\\Program Files\\Kestrin\\", std::string(100, '\xFF'), std::string("\0x\0", 3)}) {
    std::string enc = hexXorEncode(text, key);
    EXPECT_EQ(enc.size(), text.size() * 2);
    EXPECT_EQ(enc.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(hexXorDecode(enc, key), text);
  }
  EXPECT_EQ(hexXorEncode("A", {}), "41"); // empty key leaves bytes as they are
  // A pair that is not hex decodes as 32, xored with the key byte at its position.
  EXPECT_EQ(hexXorDecode("zz", key), std::string(1, static_cast<char>(32 ^ 0x4E)));
  const std::string expected{static_cast<char>(0x41 ^ 0x4E), static_cast<char>(32 ^ 0xA7)};
  EXPECT_EQ(hexXorDecode("41zz", key), expected);
  EXPECT_EQ(hexXorDecode("414", {}), "A"); // odd tail ignored
  EXPECT_EQ(hexXorDecode("4A4a", {}), "JJ");
}

TEST(Text, ShortStringFields) {
  uint8_t f[1 + 8];
  std::fill(std::begin(f), std::end(f), 0xEE);
  putShortStr(f, 8, "abc");
  EXPECT_EQ(f[0], 3);
  EXPECT_EQ(f[4], 0); // unused room zero-filled
  EXPECT_EQ(getShortStr(f, 8), "abc");
  putShortStr(f, 8, "0123456789");
  EXPECT_EQ(getShortStr(f, 8), "01234567");
  f[0] = 200; // damaged length byte never reads past the field
  EXPECT_EQ(getShortStr(f, 8).size(), 8u);
}

TEST(DateTime, DayNumbersAndRoundTrip) {
  EXPECT_EQ(dayNumber(2008, 1, 1), 39448);
  EXPECT_EQ(dayNumber(1899, 12, 30), 0);
  auto t = fromDateTime(39448.75);
  EXPECT_NEAR(toDateTime(t), 39448.75, 1e-6);
}
