// The argument-string parser's rules.
#include <gtest/gtest.h>

#include <memory>
#include <cstring>
#include <string>

#include "miniport/options.h"

namespace {

struct Parsed {
  std::unique_ptr<DeviceExtension> ext = std::make_unique<DeviceExtension>();
  ULONG level = 0;
  std::string targets(const UCHAR* flags) const {
    std::string s;
    for (int t = 0; t < 8; ++t) s += flags[t] ? char('0' + t) : '.';
    return s;
  }
  std::string ns() const { return targets(ext->SkipTarget); }
  std::string as() const { return targets(ext->AsyncOnly); }
  std::string nd() const { return targets(ext->NoDisconnect); }
};

Parsed parse(const char* args) {
  Parsed p;
  WriteDefaultSettings(p.ext.get());
  ApplyOptions(p.ext.get(), args, &p.level);
  return p;
}

TEST(Options, NoStringOrEmptyStringLeavesTheDefaults) {
  for (const char* args : {static_cast<const char*>(nullptr), "", "no options here", "/", "-", "/XYZ"}) {
    Parsed p = parse(args);
    EXPECT_EQ(p.ext->TransferWidth, 4) << (args ? args : "NULL");
    EXPECT_EQ(p.ext->ResetDelayEnabled, 0u);
    EXPECT_EQ(p.ext->CommandByteDelay, 0u);
    EXPECT_EQ(p.ext->SocketVendorId, 0);
    EXPECT_EQ(p.ext->ScanMode, 0);
    EXPECT_EQ(p.level, 0u);
    EXPECT_EQ(p.ns() + p.as() + p.nd(), std::string(24, '.'));
  }
}

TEST(Options, ValuesAreFixedWidthHex) {
  struct Case {
    const char* args;
    ULONG reset_delay, level, cdelay;
    USHORT vid;
  };
  const Case cases[] = {
      {"/RESET=05", 5000, 0, 0, 0},
      {"/RESET=FF", 255000, 0, 0, 0},
      {"/reset=0a", 10000, 0, 0, 0},
      {"/IRQ=10", 0, 16, 0, 0},        // hex: 0x10 is level 16
      {"/IRQ:0b", 0, 11, 0, 0},
      {"/CDELAY=0010", 0, 0, 16, 0},
      {"/CDELAY:1", 0, 0, 1, 0},       // cut short by the end: the digits read stand
      {"/VID=104C", 0, 0, 0, 0x104C},
      {"/VID:1180", 0, 0, 0, 0x1180},
      {"/VID=0000", 0, 0, 0, 0},       // 0: the built-in list is used
      {"/RESET=G5", 5000, 0, 0, 0},    // a non-hex character is skipped but counts
      {"/CDELAY=5 /AS", 0, 0, 0x5A, 0},  // field is "5", " ", "/", "A"
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.ext->ResetDelay, c.reset_delay) << c.args;
    EXPECT_EQ(p.level, c.level) << c.args;
    EXPECT_EQ(p.ext->CommandByteDelay, c.cdelay) << c.args;
    EXPECT_EQ(p.ext->SocketVendorId, c.vid) << c.args;
  }
  EXPECT_EQ(parse("/RESET=00").ext->ResetDelayEnabled, 1u);  // present, even with value 0
}

TEST(Options, TheScanResumesWhereEachKeywordSays) {
  // After a value the scan goes on one character after the value's start,
  // so a slash inside a value field can still start the next option.
  Parsed reset = parse("/RESET=5/ND");
  EXPECT_EQ(reset.ext->ResetDelay, 5000u);
  EXPECT_EQ(reset.nd(), "01234567");

  Parsed cdelay = parse("/CDELAY=5 /AS");
  EXPECT_EQ(cdelay.as(), "01234567");

  // The selector of ND is consumed: a slash right after ND selects all
  // targets and cannot start AS.
  Parsed nd = parse("/ND/AS");
  EXPECT_EQ(nd.nd(), "01234567");
  EXPECT_EQ(nd.as(), "........");

  // A keyword without a value resumes at its own first character.
  Parsed bits = parse("/8bit/32bit");
  EXPECT_EQ(bits.ext->TransferWidth, 4);
  EXPECT_EQ(parse("-16bit").ext->TransferWidth, 2);
  EXPECT_EQ(parse("/16bits").ext->TransferWidth, 2);  // only the keyword's own length is compared
  EXPECT_EQ(parse("/32bit /8bit").ext->TransferWidth, 1);
}

TEST(Options, TargetSelectors) {
  struct Case {
    const char* args;
    const char* ns;
    const char* as;
    const char* nd;
  };
  const Case cases[] = {
      {"/NS3", "...3....", "........", "........"},
      {"/NS9", ".1......", "........", "........"},  // digit AND 7
      {"/NS8", "0.......", "........", "........"},
      {"/ns ", "01234567", "........", "........"},  // lower case; a space selects all
      {"/NS", "01234567", "........", "........"},   // the end of the string selects all
      {"/NS1 /NS6", ".1....6.", "........", "........"},  // per-target options add up
      {"-as2-nd5", "........", "..2.....", ".....5.."},
      {"/NSx", "01234567", "........", "........"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.ns(), c.ns) << c.args;
    EXPECT_EQ(p.as(), c.as) << c.args;
    EXPECT_EQ(p.nd(), c.nd) << c.args;
  }
}

TEST(Options, KeywordsWithoutEffectAndCheck) {
  Parsed quiet = parse("/PARITYOFF /PCIC:3E0 /PCIC=XYZ");
  EXPECT_EQ(quiet.ext->TransferWidth, 4);
  EXPECT_EQ(quiet.ns() + quiet.as() + quiet.nd(), std::string(24, '.'));
  EXPECT_EQ(quiet.ext->ScanMode, 0);
  EXPECT_EQ(parse("/check").ext->ScanMode, 1);
}

TEST(Options, OnlyTheFirst80CharactersStartAnOption) {
  std::string pad79(79, ' ');
  // A slash at position 79 starts an option, and its keyword may reach
  // past the 80th character.
  EXPECT_EQ(parse((pad79 + "/ND2").c_str()).nd(), "..2.....");
  // A slash at position 80 or later starts nothing.
  std::string pad80(80, ' ');
  EXPECT_EQ(parse((pad80 + "/ND2").c_str()).nd(), "........");
  // A value may reach past the 80th character too.
  EXPECT_EQ(parse((std::string(73, ' ') + "/RESET=12").c_str()).ext->ResetDelay, 0x12u * 1000);
}

TEST(Options, NeverReadsPastTheEndOfTheString) {
  // Each string sits at the very end of its own heap block, so AddressSanitizer
  // reports any read beyond the terminating NUL.
  for (const char* text : {"/RESET=", "/RESET=5", "/IRQ=", "/CDELAY=12", "/VID=1", "/NS", "/N",
                           "/CHEC", "/16bi", "-"}) {
    std::size_t n = std::char_traits<char>::length(text) + 1;
    std::unique_ptr<char[]> copy(new char[n]);
    std::memcpy(copy.get(), text, n);
    Parsed p = parse(copy.get());
    (void)p;
  }
  EXPECT_EQ(parse("/CHEC").ext->ScanMode, 0);  // a keyword cut short by the end does not match
  EXPECT_EQ(parse("/16bi").ext->TransferWidth, 4);
}

}  // namespace
