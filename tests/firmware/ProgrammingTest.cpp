// Programming sequences against the simulated device: every result code, verification and end-to-end flash
// contents.
#include <gtest/gtest.h>

#include <functional>

#include "BlockCmds.h"
#include "DevUtils.h"
#include "FirmwareTestSupport.h"
#include "HexLoader.h"
#include "Programming.h"
#include "Resources.h"
#include "SimBus.h"

namespace quentaris {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::InstantUi;

// Passes everything to the simulated bus, except that chosen frames fail to leave the host.
class FailingWritePort final : public ILinkPort {
 public:
  FailingWritePort(std::unique_ptr<ILinkPort> inner, std::function<bool(const Bytes&)> fails)
      : m_Inner(std::move(inner)), m_Fails(std::move(fails)) {}
  FtStatus Close() override { return m_Inner->Close(); }
  FtStatus PurgeRx() override { return m_Inner->PurgeRx(); }
  FtStatus SetBaudRate(uint32_t b) override { return m_Inner->SetBaudRate(b); }
  FtStatus SetDataCharacteristics(uint8_t w, uint8_t s, uint8_t p) override {
    return m_Inner->SetDataCharacteristics(w, s, p);
  }
  FtStatus SetFlowControl(uint16_t m, uint8_t on, uint8_t off) override {
    return m_Inner->SetFlowControl(m, on, off);
  }
  FtStatus SetTimeouts(uint32_t r, uint32_t w) override { return m_Inner->SetTimeouts(r, w); }
  FtStatus ClrDtr() override { return m_Inner->ClrDtr(); }
  FtStatus ClrRts() override { return m_Inner->ClrRts(); }
  FtStatus SetLatencyTimer(uint8_t ms) override { return m_Inner->SetLatencyTimer(ms); }
  // The predicate gets a copy of the frame. When it matches, the frame stops here: the inner port
  // never sees it, so the simulated device neither answers nor logs it. An empty m_Fails lets
  // everything through.
  FtStatus Write(const uint8_t* data, uint32_t n, uint32_t& written) override {
    if (m_Fails && m_Fails(Bytes(data, data + n))) {
      written = 0;
      return FT_IO_ERROR;
    }
    return m_Inner->Write(data, n, written);
  }
  FtStatus Read(uint8_t* data, uint32_t n, uint32_t& got) override { return m_Inner->Read(data, n, got); }

 private:
  std::unique_ptr<ILinkPort> m_Inner;
  std::function<bool(const Bytes&)> m_Fails;
};

// Hands out wrapped ports, so the code under test still opens the link in the usual way. Each port
// gets a copy of m_Fails; a counter inside it must therefore live behind a shared pointer, as in
// FailCommand, to keep counting across copies.
class FailingWriteBackend final : public ILinkBackend {
 public:
  FailingWriteBackend(std::shared_ptr<ILinkBackend> inner, std::function<bool(const Bytes&)> fails)
      : m_Inner(std::move(inner)), m_Fails(std::move(fails)) {}
  FtStatus DeviceCount(uint32_t& c) override { return m_Inner->DeviceCount(c); }
  FtStatus SerialByIndex(uint32_t i, std::string& s) override { return m_Inner->SerialByIndex(i, s); }
  FtStatus DescriptionByIndex(uint32_t i, std::string& d) override {
    return m_Inner->DescriptionByIndex(i, d);
  }
  // A failed open passes the status on and leaves port as it was, so only working ports are
  // wrapped.
  FtStatus Open(uint32_t index, std::unique_ptr<ILinkPort>& port) override {
    std::unique_ptr<ILinkPort> inner;
    const FtStatus st = m_Inner->Open(index, inner);
    if (st == FT_OK) port = std::make_unique<FailingWritePort>(std::move(inner), m_Fails);
    return st;
  }

 private:
  std::shared_ptr<ILinkBackend> m_Inner;
  std::function<bool(const Bytes&)> m_Fails;
};

// Builds a predicate that matches frames by their command byte, f[3]; frames of three bytes or
// fewer never match. The first skip matches pass and all later ones fail: with skip 1 the first
// frame sees 0 >= 1 and goes out, the second sees 1 >= 1 and fails. The size and command tests
// come first so that other frames do not advance the counter.
std::function<bool(const Bytes&)> FailCommand(uint8_t command, int skip = 0) {
  auto seen = std::make_shared<int>(0);
  return [=](const Bytes& f) { return f.size() > 3 && f[3] == command && (*seen)++ >= skip; };
}

// A simulated device on an instant bus, a context on it and the image the sequence will program.
class Sequences : public ::testing::Test {
 protected:
  // Replaces the bus and the device on every call, so the frame log and the restart count begin
  // afresh. Ctx and Ui live for the whole test, and loops that call Setup again must reset by
  // themselves whatever an earlier pass left there. Changes to CurSensorType belong after this
  // call, because the row is selected here.
  void Setup(int32_t row, std::string_view image, const std::function<void(sim::SimFaults&)>& fault,
             std::function<bool(const Bytes&)> writeFails = nullptr) {
    Bus = std::make_shared<sim::SimBus>();
    sim::SimModel model;
    model.RestartTime = std::chrono::milliseconds(0);
    Device = Bus->Plug(model);
    sim::SimFaults faults;
    if (fault) fault(faults);
    Device->SetFaults(faults);
    Ctx.LanguageId = LangEnglish;
    Ctx.Ui = &Ui;
    Ctx.Link.ReportSwitch = false;
    // Both branches are converted to the same pointer type because the conditional operator needs
    // one common type. The failing wrapper is put in only when a predicate was given.
    Ctx.Link.SetBackend(writeFails ? std::shared_ptr<ILinkBackend>(
                                         std::make_shared<FailingWriteBackend>(Bus, std::move(writeFails)))
                                   : std::shared_ptr<ILinkBackend>(Bus));
    SelectSensorType(Ctx, row);
    const auto res = FindEmbeddedResource(image, ResTypeHex);
    ASSERT_TRUE(res);
    ASSERT_TRUE(ReadHexText(Ctx, {reinterpret_cast<const char*>(res->data()), res->size()}, 0x3FFFF, 1));
    Ctx.ImageBuf = Ctx.LoadBuf;
    // The test's own reference copy. Comparing Ctx.ImageBuf with it afterwards shows whether a
    // sequence left the image unchanged.
    Image = Ctx.ImageBuf;
  }
  // Compares the same offsets in flash and Image, with last included: 16384 to 262143 covers
  // 245760 bytes. Both buffers must reach beyond last, as std::equal does not check the length of
  // the second one.
  bool FlashMatches(const Bytes& flash, int32_t first, int32_t last) const {
    return std::equal(flash.begin() + first, flash.begin() + last + 1, Image.begin() + first);
  }
  // Counts the frames that reached the current device, using the same command position as
  // FailCommand. Frames dropped by FailingWritePort are not among them.
  int LoggedCommands(uint8_t command) const {
    int n = 0;
    for (const Bytes& f : Device->FrameLog()) n += f[3] == command ? 1 : 0;
    return n;
  }

  std::shared_ptr<sim::SimBus> Bus;
  std::shared_ptr<sim::SimDevice> Device;
  InstantUi Ui;
  TContext Ctx;
  Bytes Image;
};

TEST_F(Sequences, BothControllersEndToEnd) {
  Setup(18, ResNameMainImage, nullptr);
  // A known fill beforehand means that a later match comes from programming, not from what the
  // flash happened to hold.
  Device->FillMainFlash(0x00);
  // The main sequence takes a device index and opens and closes the link itself, hence the check
  // below that no port stays open. The last two arguments are the progress range, here the first
  // half of the bar.
  EXPECT_EQ(ProgramMainController(Ctx, 0, 0, 50), 0);
  EXPECT_TRUE(FlashMatches(Device->MainFlash(), 16384, 262143));
  EXPECT_EQ(Ctx.ProgFirst, 16384);
  EXPECT_EQ(Ctx.ProgLast, 262143);
  EXPECT_EQ(Ctx.ImageBuf, Image);
  EXPECT_EQ(Device->Restarts(), 1);
  EXPECT_EQ(Bus->OpenPorts(), 0);
  EXPECT_EQ(Ui.ProgressPosition(), 50);
  EXPECT_EQ(Ui.Waits, (std::vector<int>{500, 500}));

  // The auxiliary stage runs on a link the caller opened, with row 9 and FW_8.
  SelectSensorType(Ctx, 9);
  const auto aux = FindEmbeddedResource(ResNameAuxImage, ResTypeHex);
  ASSERT_TRUE(ReadHexText(Ctx, {reinterpret_cast<const char*>(aux->data()), aux->size()}, 0x3FFFF, 1));
  Ctx.ImageBuf = Ctx.LoadBuf;
  // The reference has to follow the newly loaded image, or the checks below would compare with the
  // main controller's.
  Image = Ctx.ImageBuf;
  Device->FillAuxFlash(0x00);
  ASSERT_EQ(Ctx.Link.UsbOpen(0), FT_OK);
  // Drops the two 500 ms waits of the main stage, which would otherwise make the count at the end
  // four instead of two.
  Ui.Waits.clear();
  EXPECT_EQ(ProgramAuxController(Ctx, 50, 100), 0);
  // 64512 bytes are 1008 pages of 64, the number behind the erase and page delay counts below.
  EXPECT_TRUE(FlashMatches(Device->AuxFlash(), 0, 64511));
  EXPECT_EQ(Ctx.ProgLast, 64511);
  EXPECT_EQ(Ctx.ReadBackKind, 1);
  EXPECT_EQ(Ctx.ImageBuf, Image);
  // Still the same device, so this restart adds to the one from the main stage.
  EXPECT_EQ(Device->Restarts(), 2);
  EXPECT_EQ(Ui.ProgressPosition(), 100);
  // The caller opened this link, and the sequence leaves closing it to the caller.
  EXPECT_TRUE(Ctx.Link.IsOpen());
  // 34, 100 ms, 34, 100 ms, 1008 erases of 10 ms, 500 ms, 1008 page delays of 6 ms, 500 ms.
  EXPECT_EQ(std::count(Ui.Waits.begin(), Ui.Waits.end(), 100), 2);
  EXPECT_EQ(std::count(Ui.Waits.begin(), Ui.Waits.end(), 10), 1008);
  EXPECT_EQ(std::count(Ui.Waits.begin(), Ui.Waits.end(), 6), 1008);
  EXPECT_EQ(std::count(Ui.Waits.begin(), Ui.Waits.end(), 500), 2);
}

// One row of a result code table. Fault alters the simulated device, WriteFails stops frames on
// the host, and Adjust changes the context after Setup and before the run. Any of them may be
// null, and Code is the expected result.
struct CodeCase {
  const char* Name;
  std::function<void(sim::SimFaults&)> Fault;
  std::function<bool(const Bytes&)> WriteFails;
  uint8_t Code;
  std::function<void(TContext&)> Adjust = nullptr;
};

TEST_F(Sequences, MainControllerCodes) {
  // For the read-back faults, block 0 is the top chunk and 479 the lowest: the 245760 bytes of the
  // range make 480 chunks of 512, read from the top down.
  const CodeCase cases[] = {
      {"success", nullptr, nullptr, 0},
      {"command 22 not sent", nullptr, FailCommand(22), 3},
      {"block write not sent", nullptr, FailCommand(19), 4},
      {"no status for a block", [](sim::SimFaults& f) { f.SilentCommands = {19}; }, nullptr, 5},
      {"status nibble off", nullptr, nullptr, 6, [](TContext& c) { c.StatusMaskOn = 1; }},
      {"status 0x20 at block 3", [](sim::SimFaults& f) { f.FailStatusAtBlock = 3; }, nullptr, 7},
      {"read-back echo wrong", [](sim::SimFaults& f) { f.ReadWrongEchoAtBlock = 5; }, nullptr, 10},
      {"read-back silent", [](sim::SimFaults& f) { f.SilentCommands = {17}; }, nullptr, 10},
      {"one flipped flash byte", [](sim::SimFaults& f) { f.FlipMainFlashByte = 200000; }, nullptr, 11},
      {"top chunk labelled one lower", [](sim::SimFaults& f) { f.ReadWrongAddressAtBlock = 0; }, nullptr, 11},
      {"lowest chunk labelled below the range", [](sim::SimFaults& f) { f.ReadWrongAddressAtBlock = 479; },
       nullptr, 11},
  };
  for (const CodeCase& c : cases) {
    // The status nibble case sets this in the shared context; without the reset the rows after it
    // would inherit it.
    Ctx.StatusMaskOn = 0;
    Ui.Positions.clear();
    Setup(18, ResNameMainImage, c.Fault, c.WriteFails);
    if (c.Adjust) c.Adjust(Ctx);
    EXPECT_EQ(ProgramMainController(Ctx, 0, 0, 50), c.Code) << c.Name;
    EXPECT_EQ(Ctx.ImageBuf, Image) << c.Name;
    EXPECT_FALSE(Ctx.Link.IsOpen()) << c.Name;
    // The bar reaches the end of its range on failures too, not just on success.
    EXPECT_EQ(Ui.ProgressPosition(), 50) << c.Name;
    EXPECT_EQ(Ui.Positions.front(), 0) << c.Name;
    EXPECT_EQ(Ui.Panel, u"Update 50%") << c.Name;
    // Command 22 follows a successful verification only.
    EXPECT_EQ(LoggedCommands(22), c.Code == 0 ? 1 : 0) << c.Name;
  }
}

TEST_F(Sequences, MainControllerWithoutADevice) {
  Setup(18, ResNameMainImage, nullptr);
  // An arbitrary position that the sequence would not set, so that any movement of the bar shows
  // up in the checks below.
  Ui.SetProgressPosition(7);
  Ui.Positions.clear();
  // A negative index is refused before any attempt to open, while index 3 on a bus with one device
  // gives the separate code 2.
  EXPECT_EQ(ProgramMainController(Ctx, -1, 0, 50), 1);
  EXPECT_EQ(Bus->OpenCount(), 0);
  EXPECT_EQ(ProgramMainController(Ctx, 3, 0, 50), 2);
  EXPECT_TRUE(Ui.Positions.empty());
  EXPECT_EQ(Ui.ProgressPosition(), 7);
  EXPECT_TRUE(Device->FrameLog().empty());
}

TEST_F(Sequences, AuxControllerCodes) {
  // Makes an Adjust function that overrides the range fields of the selected row. The values are
  // captured by copy because the returned function outlives this call.
  auto acb = [](int32_t value, int32_t aca = 0, int32_t acae = 0) {
    return [=](TContext& c) {
      c.CurSensorType.ACB = value;
      c.CurSensorType.ACA = aca;
      c.CurSensorType.ACAE = acae;
    };
  };
  // FailStatusAtBlock counts erases and writes in one run: 0 is the first erase, 1008 the first
  // page write, and 1008 + 4 the fifth. The range 8192 to 64510 holds 56319 bytes, one short of
  // 880 full pages, and gives code 6.
  const CodeCase cases[] = {
      {"success", nullptr, nullptr, 0},
      {"command 22 not sent after a good verification", nullptr, FailCommand(22), 3},
      {"erase frame not sent", nullptr, FailCommand(20), 4},
      {"no erase status", [](sim::SimFaults& f) { f.SilentCommands = {20}; }, nullptr, 5},
      {"range not page aligned", nullptr, nullptr, 6, acb(0, 8192, 64510)},
      {"erase status 0x20", [](sim::SimFaults& f) { f.FailStatusAtBlock = 0; }, nullptr, 7},
      {"write status 0x20", [](sim::SimFaults& f) { f.FailStatusAtBlock = 1008 + 4; }, nullptr, 7},
      {"read-back echo wrong", [](sim::SimFaults& f) { f.ReadWrongEchoAtBlock = 2; }, nullptr, 10},
      {"one flipped flash byte", [](sim::SimFaults& f) { f.FlipAuxFlashByte = 4000; }, nullptr, 11},
      {"chunk labelled one page lower", [](sim::SimFaults& f) { f.ReadWrongAddressAtBlock = 7; }, nullptr,
       11},
      {"ACB 1024", nullptr, nullptr, 12, acb(1024)},
      {"second command 34 not sent", nullptr, FailCommand(34, 1), 13},
      {"command 41 unanswered", [](sim::SimFaults& f) { f.SilentCommands = {41}; }, nullptr, 14},
  };
  for (const CodeCase& c : cases) {
    Ui.SetProgressPosition(0);
    Ui.Positions.clear();
    Setup(9, ResNameAuxImage, c.Fault, c.WriteFails);
    if (c.Adjust) c.Adjust(Ctx);
    ASSERT_EQ(Ctx.Link.UsbOpen(0), FT_OK);
    EXPECT_EQ(ProgramAuxController(Ctx, 50, 100), c.Code) << c.Name;
    EXPECT_EQ(Ctx.ImageBuf, Image) << c.Name;
    // The start position is set in every case, even for code 12, where no frame is sent.
    EXPECT_EQ(Ui.Positions.front(), 50) << c.Name;
    // Command 22 follows every verification, good or bad.
    const bool verified = c.Code == 0 || c.Code == 3 || c.Code == 10 || c.Code == 11;
    // Code 3 means verification passed but command 22 failed to leave the host, so the device has
    // not logged it.
    EXPECT_EQ(LoggedCommands(22), verified && c.Code != 3 ? 1 : 0) << c.Name;
    if (c.Code == 12) {
      EXPECT_TRUE(Device->FrameLog().empty()) << c.Name;
    }
    Ctx.Link.UsbClose(false);
  }
}

// A nonzero ACB is the length of a range starting at 0, so 15360 gives 0 to 15359. With ACB 0 the
// range runs from ACA to ACAE, both included.
TEST_F(Sequences, AuxRangeFollowsACB) {
  struct Case {
    int32_t Acb, Aca, Acae, First, Last;
  };
  const Case cases[] = {{15360, 0, 0, 0, 15359},
                        {31744, 0, 0, 0, 31743},
                        {64512, 0, 0, 0, 64511},
                        {0, 8192, 64511, 8192, 64511}};
  for (const Case& c : cases) {
    Setup(9, ResNameAuxImage, nullptr);
    Ctx.CurSensorType.ACB = c.Acb;
    Ctx.CurSensorType.ACA = c.Aca;
    Ctx.CurSensorType.ACAE = c.Acae;
    Device->FillAuxFlash(0x00);
    ASSERT_EQ(Ctx.Link.UsbOpen(0), FT_OK);
    ASSERT_EQ(ProgramAuxController(Ctx, 50, 100), 0) << c.Acb;
    EXPECT_EQ(Ctx.ProgFirst, c.First);
    EXPECT_EQ(Ctx.ProgLast, c.Last);
    // One erase command for each page of 64 bytes: 240 for ACB 15360, and 880 for 8192 to 64511.
    EXPECT_EQ(LoggedCommands(20), (c.Last - c.First + 1) / 64) << c.Acb;
    const Bytes flash = Device->AuxFlash();
    EXPECT_TRUE(FlashMatches(flash, c.First, c.Last)) << c.Acb;
    // Byte 8191 must keep its fill, which shows that the page below the range was left alone.
    // Ranges starting at 0 have no byte before them to look at.
    if (c.First > 0) {
      EXPECT_EQ(flash[static_cast<std::size_t>(c.First - 1)], 0x00) << c.Acb;
    }
    Ctx.Link.UsbClose(false);
  }
}

TEST_F(Sequences, VerifyRangeEdges) {
  Setup(18, ResNameMainImage, nullptr);
  ASSERT_EQ(Ctx.Link.UsbOpen(0), FT_OK);
  // A recognisable fill, so that any write to LoadBuf by the refused call below would show.
  Ctx.LoadBuf.assign(Ctx.LoadBuf.size(), 0x77);
  const Bytes load = Ctx.LoadBuf;
  Ctx.ReadBackKind = 0;
  // The range ends before it begins: the call fails with 10 and changes neither buffer.
  EXPECT_EQ(VerifyRange(Ctx, 1, 100, 99, 1, 0, 0), 10);
  EXPECT_EQ(Ctx.LoadBuf, load);
  EXPECT_EQ(Ctx.ImageBuf, Image);
  EXPECT_EQ(VerifyRange(Ctx, 1, 0, 511, 4, 0, 0), 0);    // memory type 4 is not verified
  EXPECT_EQ(VerifyRange(Ctx, 1, 0, 1000, 3, 0, 0), 10);  // beyond the 512 bytes of type 3
  Ctx.ReadBackKind = 2;
  // With this ReadBackKind the read-back itself reports 0xFF, which VerifyRange turns into its own
  // code 10. ImageBuf must come through that failure intact.
  EXPECT_EQ(ReadBack(Ctx, 1, 0, 511, 1, 0, 0), 0xFF);
  EXPECT_EQ(VerifyRange(Ctx, 1, 0, 511, 1, 0, 0), 10);
  EXPECT_EQ(Ctx.ImageBuf, Image);
  // The saved copy of the range is left in LoadBuf.
  EXPECT_TRUE(std::equal(Image.begin(), Image.begin() + 512, Ctx.LoadBuf.begin()));
}

}  // namespace
}  // namespace quentaris
