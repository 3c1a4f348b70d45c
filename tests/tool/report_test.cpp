// The formatting functions, the register trace decoder and the generated
// CD-ROM image, without a machine.
#include <gtest/gtest.h>

#include <cstring>

#include "demo_iso.h"
#include "progress.h"
#include "reg_trace.h"
#include "report.h"

namespace {

using namespace cardscsi;

// Checks the report's text helpers without a machine: lsscsi-style sizes and types, the transfer
// text, INQUIRY and READ CAPACITY parsing, the sg_dd summary, the register trace decoder, the
// generated ISO 9660 demo image and its volume label, and the progress bar. Each test feeds
// hand-built buffers or values straight to the functions and compares exact strings or fields, so
// any change in spacing, padding or rounding fails here.
TEST(Report, LsscsiSizesAndTransfer) {
  // Sizes use decimal units rounded to three significant figures: 67108864 bytes is 67.1 MB and
  // 1048576 bytes is 1.05 MB.
  EXPECT_EQ(lsscsi_size(67108864), "67.1MB");
  EXPECT_EQ(lsscsi_size(1048576), "1.05MB");
  EXPECT_EQ(lsscsi_size(500000000000ull), "500GB");
  EXPECT_EQ(lsscsi_size(512), "512B");
  EXPECT_EQ(transfer_text(std::nullopt), "async");
  EXPECT_EQ(transfer_text(SyncAgreement{50, 16}), "sync 5.0 MB/s (factor 50, offset 16)");
  EXPECT_EQ(lsscsi_type(5), "cd/dvd");
  EXPECT_EQ(lsscsi_type(0x1F), "no dev");
}

TEST(Report, InquiryAndCapacityDecoding) {
  // Filling with spaces pads the text fields, so the parser must trim trailing spaces to get
  // "VENDOR" and "1.2".
  std::vector<std::uint8_t> inq(36, ' ');
  inq[0] = 0x05;
  inq[1] = 0x80;
  inq[2] = 0x02;
  inq[3] = 0x02;
  inq[4] = 31;
  inq[7] = 0x10;
  std::memcpy(&inq[8], "VENDOR  PRODUCT NAME    1.2 ", 28);
  InquiryData q = parse_inquiry(inq);
  EXPECT_EQ(q.peripheral_type, 5);
  EXPECT_TRUE(q.removable);
  EXPECT_TRUE(q.sync);
  EXPECT_EQ(q.vendor, "VENDOR");
  EXPECT_EQ(q.product, "PRODUCT NAME");
  EXPECT_EQ(q.revision, "1.2");
  // The first four bytes give the last LBA, 0x1FFFF = 131071, so blocks() adds one to get 131072;
  // times the 512-byte block length that is 64 MiB.
  Capacity c = parse_capacity({0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00});
  EXPECT_EQ(c.blocks(), 131072u);
  EXPECT_EQ(c.bytes(), 64u << 20);
  // 8192 bytes in 2,000,000 ns is 0.002 s, and 8192 / 0.002 = 4.096e6, printed as 4.10 MB/sec.
  EXPECT_EQ(sg_dd_summary(16, 16, 8192, 2'000'000),
            "16+0 records in\n16+0 records out\ntime to transfer data: 0.002000 secs (simulated) at 4.10 MB/sec\n");
}

TEST(RegisterTrace, NamesAndMeanings) {
  PortNames n;
  struct Case {
    sim::IoAccess a;
    const char* line;
  };
  const Case cases[] = {
      {{1125, true, 1, 0x344, 0x04}, "         1125 ns  W  8  SCSI_MODE +0x4         0x04        arbitrate"},
      {{2000, false, 1, 0x341, 0x1D}, "         2000 ns  R  8  SCSI_BUS +0x1          0x1D        BSY C/D I/O REQ (STATUS)"},
      {{3000, false, 1, 0x341, 0x24}, "         3000 ns  R  8  SCSI_BUS +0x1          0x24        I/O SEL (reselection)"},
      {{4000, true, 1, 0x341, 0x86}, "         4000 ns  W  8  SCSI_BUS +0x1          0x86        drive SEL BSY"},
      {{5000, true, 1, 0x343, 0xC0}, "         5000 ns  W  8  SCSI_SYNC +0x3         0xC0        synchronous, period 100 ns"},
      {{6000, false, 4, 0x34C, 0x12345678}, "         6000 ns  R 32  SCSI_FIFO +0xC         0x12345678  4 bytes from the FIFO"},
      {{7000, false, 1, 0x344, 0xFF}, "         7000 ns  R  8  SCSI_MODE +0x4         0xFF        all ones: no card answers"},
      {{8000, true, 4, 0xCF8, 0x80000810}, "         8000 ns  W 32  PCI_CONFIG_ADDRESS     0x80000810  bus 0 device 1 function 0 register 0x10"},
      {{9000, true, 1, 0x3E0, 0x47}, "         9000 ns  W  8  EXCA_INDEX             0x47        socket 1 register 0x07"},
      {{9500, false, 1, 0x80, 0xFF}, "         9500 ns  R  8  port 0x0080            0xFF"},
  };
  // Each line is the time right-aligned, R or W, the width in bits, the port's name and offset,
  // the value, then its meaning.
  for (const Case& c : cases) EXPECT_EQ(trace_line(c.a, n), c.line);
}

TEST(DemoIso, IsAnIso9660VolumeWithTheFilesInTheRoot) {
  auto iso = make_demo_iso();
  ASSERT_EQ(iso.size(), kDemoIsoSectors * 2048);
  EXPECT_EQ(iso, make_demo_iso());  // the same bytes every time
  const std::uint8_t* pvd = &iso[16 * 2048];
  EXPECT_EQ(pvd[0], 1);
  EXPECT_EQ(std::memcmp(pvd + 1, "CD001", 5), 0);
  EXPECT_EQ(std::memcmp(pvd + 40, "CARDSCSI_DEMO ", 14), 0);
  // The top byte is cast first because a uint8_t shifted by 24 is promoted to int and could reach
  // the sign bit.
  std::uint32_t blocks = pvd[80] | pvd[81] << 8 | pvd[82] << 16 | static_cast<std::uint32_t>(pvd[83]) << 24;
  EXPECT_EQ(blocks, kDemoIsoSectors);
  EXPECT_EQ(iso[17 * 2048], 255);  // set terminator
  // The root directory record starts at offset 156, and its extent LBA at +2; only the low 16 bits
  // are read.
  std::uint32_t root = pvd[156 + 2] | pvd[156 + 3] << 8;
  std::string dir(iso.begin() + root * 2048, iso.begin() + root * 2048 + 2048);
  EXPECT_NE(dir.find("README.TXT;1"), std::string::npos);
  EXPECT_NE(dir.find("DATA.BIN;1"), std::string::npos);
}

// The label comes from the image, so it may hold any byte: it is read as
// it stands, and printable() shows what would act on a terminal as \xNN.
TEST(DemoIso, VolumeLabelIsReadAsItStandsAndPrintedSafely) {
  auto iso = make_demo_iso();
  EXPECT_EQ(iso_volume_label(iso), "CARDSCSI_DEMO");
  std::memcpy(&iso[16 * 2048 + 40], "A\x1B[2J\xFF\\B  ", 10);
  // Only the first 10 bytes are overwritten, so "EMO" from "CARDSCSI_DEMO" survives; the inner
  // spaces are kept and only the trailing padding is trimmed.
  EXPECT_EQ(iso_volume_label(iso), "A\x1B[2J\xFF\\B  EMO");
  const std::string shown = printable(*iso_volume_label(iso));
  EXPECT_EQ(shown.find('\x1B'), std::string::npos) << shown;
  EXPECT_NE(shown.find("\\x1b[2J"), std::string::npos) << shown;
  iso[16 * 2048 + 1] = 'X';  // no longer "CD001"
  EXPECT_EQ(iso_volume_label(iso), std::nullopt);
  EXPECT_EQ(iso_volume_label(std::vector<std::uint8_t>(16 * 2048 + 71)), std::nullopt);
}

TEST(ProgressBar, FillsByEighths) {
  EXPECT_EQ(Progress::bar(0, 4), "     [  0%]");
  EXPECT_EQ(Progress::bar(0.5, 4), "██   [ 50%]");
  // A sixteenth of 4 cells is a quarter cell, two eighths, and 6.25% rounds down to 6%.
  EXPECT_EQ(Progress::bar(1.0 / 16, 4), "▎    [  6%]");
  EXPECT_EQ(Progress::bar(1, 4), "████ [100%]");
}

}  // namespace
