// Fuzz harness for the reply side of the protocol: transactions, identification, the calibration and
// auxiliary probes and the read-back commands over a link whose every read returns the next input bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BlockCmds.h"
#include "DevUtils.h"
#include "FuzzInput.h"
#include "UiHost.h"
#include "UsbLink.h"

namespace {

using namespace quentaris;
using fuzz::Expect;

// The device's side of the wire: writes go through whole, reads take what the input still holds.
struct Wire {
  // Not owned: it points to the current run's local reader and is set only while that run's steps
  // execute.
  fuzz::FuzzInput* Input = nullptr;
  // What a read reports when it comes back short: a quiet time-out or a driver error.
  FtStatus ShortReadStatus = FT_OK;
  bool Open = false;
};

class FuzzPort : public ILinkPort {
 public:
  explicit FuzzPort(Wire& wire) : m_Wire(wire) {}
  FtStatus Close() override {
    m_Wire.Open = false;
    return FT_OK;
  }
  FtStatus PurgeRx() override { return FT_OK; }
  FtStatus SetBaudRate(uint32_t) override { return FT_OK; }
  FtStatus SetDataCharacteristics(uint8_t, uint8_t, uint8_t) override { return FT_OK; }
  FtStatus SetFlowControl(uint16_t, uint8_t, uint8_t) override { return FT_OK; }
  FtStatus SetTimeouts(uint32_t, uint32_t) override { return FT_OK; }
  FtStatus ClrDtr() override { return FT_OK; }
  FtStatus ClrRts() override { return FT_OK; }
  FtStatus SetLatencyTimer(uint8_t) override { return FT_OK; }
  // The bytes sent are ignored, so replies depend on the input alone and not on what was asked.
  FtStatus Write(const uint8_t*, uint32_t n, uint32_t& written) override {
    written = n;
    return FT_OK;
  }
  // With n = 8 and 3 bytes left, 3 are copied, got is 3 and ShortReadStatus is returned; further
  // reads then get 0 bytes.
  FtStatus Read(uint8_t* data, uint32_t n, uint32_t& got) override {
    const std::string_view slice = m_Wire.Input->Take(n);
    std::copy(slice.begin(), slice.end(), data);
    got = static_cast<uint32_t>(slice.size());
    return got == n ? FT_OK : m_Wire.ShortReadStatus;
  }

 private:
  Wire& m_Wire;
};

// One device at index 0; any other index is not there.
class FuzzBackend : public ILinkBackend {
 public:
  explicit FuzzBackend(Wire& wire) : m_Wire(wire) {}
  FtStatus DeviceCount(uint32_t& count) override {
    count = 1;
    return FT_OK;
  }
  FtStatus SerialByIndex(uint32_t, std::string& serial) override {
    serial = "FUZZ0001";
    return FT_OK;
  }
  FtStatus DescriptionByIndex(uint32_t, std::string& description) override {
    description = "QUENTARIS TQ";
    return FT_OK;
  }
  FtStatus Open(uint32_t index, std::unique_ptr<ILinkPort>& port) override {
    // Reached when the identification step picks index 1.
    if (index != 0) return FT_DEVICE_NOT_FOUND;
    m_Wire.Open = true;
    port = std::make_unique<FuzzPort>(m_Wire);
    return FT_OK;
  }

 private:
  Wire& m_Wire;
};

struct Rig {
  Rig() {
    Ctx.LanguageId = LangEnglish;
    Ctx.Ui = &Ui;
    Ctx.Link.ReportSwitch = false;
    Ctx.Link.SetBackend(std::make_shared<FuzzBackend>(WireState));
  }
  // Declared before Ctx and so destroyed after it: the backend and any open port inside Ctx.Link
  // hold a reference to this object.
  Wire WireState;
  HeadlessUi Ui;
  TContext Ctx;
};

// Read-back ranges: mostly near the buffers (a few chunks), sometimes anything at all.
void Range(fuzz::FuzzInput& in, int32_t& first, int32_t& last) {
  const uint8_t form = in.Byte();
  // The top bit selects two unrelated 32-bit values, so negative and reversed ranges occur as
  // well.
  if ((form & 0x80) != 0) {
    first = static_cast<int32_t>(in.U32());
    last = static_cast<int32_t>(in.U32());
    return;
  }
  first = static_cast<int32_t>(in.U32() & 0x7FFFF);
  // The length part adds 0 to 2047 and the low bit of form takes one off. With first = 0x100, a
  // length of 0 and the bit set, last is 0xFF, a range that ends before it starts. The masks keep
  // the sum far from overflow.
  last = first + static_cast<int32_t>(in.U16() & 0x7FF) - (form & 0x01);
}

void EnsureOpen(TContext& ctx) {
  // A link left open by an earlier step is reused, so its state carries over into the next
  // command.
  if (!ctx.Link.IsOpen()) ctx.Link.UsbOpen(0);
}

bool KnownBlockCode(uint8_t code) {
  // The range test relies on the codes from BlockSendShort to BlockOutsideBuffer being
  // consecutive; a code added outside that span has to be listed here.
  return code == BlockOk || (code >= BlockSendShort && code <= BlockOutsideBuffer);
}

void CheckReadBack(TContext& ctx, uint8_t MemType, uint8_t code, const std::vector<bool>& delivered) {
  Expect(KnownBlockCode(code), "read-back returns a known result code");
  const std::vector<uint8_t>* buf = MemTypeBuffer(ctx, MemType);
  // Without a buffer there is no size to compare, so the result code is the only thing checked for
  // an unknown memory type.
  if (buf == nullptr) Expect(code == BlockBadRange, "an unknown memory type is a bad range");
  Expect(buf == nullptr || delivered.size() == buf->size(), "the delivered map keeps its size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // The rig lives across inputs, so whatever a run changes and a later one could notice has to be
  // reset below; otherwise a finding would not replay from its input alone.
  static Rig rig;
  TContext& ctx = rig.Ctx;
  fuzz::FuzzInput in(data, size);

  // Every input starts from a closed link and the start values of the identification state.
  ctx.Link.UsbClose(false);
  ctx.Link.RxBuf.fill(0);
  ctx.Link.LinkStatus = FT_OK;
  ResetDeviceInfo(ctx);
  SelectSensorType(ctx, 1);
  ctx.LastIOutCal.fill(0);

  // One byte sets up the whole run. For example, 0x16 turns the echo off, sets the status mask to
  // 1, gives address 1 (0x16 >> 2 is 5, and its low two bits are 1) and makes short reads report
  // FT_IO_ERROR.
  const uint8_t cfg = in.Byte();
  ctx.EchoOn = (cfg & 0x01) != 0;
  ctx.StatusMaskOn = (cfg & 0x02) != 0 ? 1 : 0;
  ctx.DeviceAddress = (cfg >> 2) & 0x03;
  rig.WireState.ShortReadStatus = (cfg & 0x10) != 0 ? FT_IO_ERROR : FT_OK;
  // Needed before the first step, because reads go through this pointer without a null check.
  rig.WireState.Input = &in;

  // Selectors, arguments and device replies all come from the same input, so bytes that one step
  // leaves unread steer the next. The Left test stops the run at the end of the input, where zero
  // reads would otherwise keep choosing case 0.
  for (int step = 0; step < 16 && in.Left() > 0; ++step) {
    switch (in.Byte() % 6) {
      case 0: {
        EnsureOpen(ctx);
        const int32_t command = in.Byte();
        // Lengths around the valid span, negative ones and ones past the buffers included.
        const int32_t frameLength = static_cast<int32_t>(in.U16()) - 16;
        // Two bytes give 0 to 65535, so either length runs from -16 to 65519.
        const int32_t replyLength = static_cast<int32_t>(in.U16()) - 16;
        // With a reply length of zero or less there is no reply byte to check, even when the
        // command succeeds.
        if (SendCommand(ctx, ctx.DeviceAddress, command, frameLength, replyLength) && replyLength > 0) {
          const auto& rx = ctx.Link.RxBuf;
          if (replyLength == 1) {
            // Only the high nibble is compared: 0x1A passes and 0x2A fails.
            Expect((rx[0] & 0xF0) == 0x10, "an accepted one-byte reply is an acknowledge");
          } else {
            Expect((rx[0] & 0xF0) == 0xF0, "an accepted reply starts with a reply header");
          }
        }
        break;
      }
      case 1: {
        TDeviceData device;
        device.Idx = in.Byte() & 0x01;
        const bool identified = IdentifyDevice(ctx, device);
        // Checked before the result is looked at, so failed identifications are held to it too.
        Expect(!ctx.Link.IsOpen(), "identification closes the device on every way out");
        if (identified) {
          Expect(!device.Sw.empty() && (device.Sw[0] == 'V' || device.Sw[0] == 'x'), "software text");
          Expect(!device.Hw.empty() && !device.SNS.empty(), "hardware and serial texts");
        }
        break;
      }
      case 2:
        EnsureOpen(ctx);
        ReadIOutCal(ctx);
        break;
      case 3: {
        const bool found = ProbeAuxController(ctx, in.Byte() & 0x01);
        Expect(found == ctx.Link.IsOpen(),
               "the probe leaves the link open exactly when it found the controller");
        break;
      }
      case 4:
      case 5: {
        EnsureOpen(ctx);
        const bool blocks = in.Byte() % 2 == 0;
        const uint8_t address = in.Byte();
        // Gives 0 to 5; types without a buffer are let through on purpose, as CheckReadBack has a
        // rule for them.
        const uint8_t MemType = in.Byte() % 6;
        int32_t first = 0;
        int32_t last = 0;
        Range(in, first, last);
        // The cast through int8_t makes the progress bounds signed: 0xFF becomes -1, and the
        // values span -128 to 127.
        const int32_t progStart = static_cast<int8_t>(in.Byte());
        const int32_t progEnd = static_cast<int8_t>(in.Byte());
        std::vector<bool> delivered;
        // The map gets one flag per buffer byte before the call. For an unknown type it stays
        // empty.
        if (const std::vector<uint8_t>* buf = MemTypeBuffer(ctx, MemType))
          delivered.assign(buf->size(), false);
        const uint8_t code =
            blocks ? ReadBlocks32(ctx, address, first, last, MemType, progStart, progEnd, &delivered)
                   : ReadPages8(ctx, address, first, last, MemType, progStart, progEnd, &delivered);
        CheckReadBack(ctx, MemType, code, delivered);
        break;
      }
      default:
        break;
    }
  }
  // The reader is a local of this call while the rig is static, so the pointer must not outlive
  // the run.
  rig.WireState.Input = nullptr;
  return 0;
}
