// Programming sequences: opening commands, block transfers, verification and the restart command.
#include "Programming.h"

#include <algorithm>

#include "BlockCmds.h"
#include "DevUtils.h"

namespace quentaris {

namespace {

constexpr int32_t CmdOpenBootloader = 34;
constexpr int32_t CmdAuxBootloader = 41;
constexpr int32_t CmdRestart = 22;

bool Send(TContext& ctx, int32_t command, int32_t replyLength) {
  if (SendCommand(ctx, ctx.DeviceAddress, command, 5, replyLength)) return true;
  ctx.LastFailure = TFailurePoint{command, -1, 0};
  return false;
}

void Stage(TContext& ctx, TUpdateStage stage) {
  if (ctx.Ui != nullptr) ctx.Ui->StageChanged(stage);
}

// Closes the link and moves the bar to its end whatever happened.
class MainExit {
 public:
  MainExit(TContext& ctx, int32_t progEnd) : m_Ctx(ctx), m_End(progEnd) {}
  ~MainExit() {
    m_Ctx.Link.UsbClose(true);
    SetProgress(m_Ctx, m_End);
  }
  MainExit(const MainExit&) = delete;
  MainExit& operator=(const MainExit&) = delete;

 private:
  TContext& m_Ctx;
  int32_t m_End;
};

}  // namespace

TProgRange MainProgramRange(const tSensorType& type) { return TProgRange{type.ACA, type.ACAE}; }

std::optional<TProgRange> AuxProgramRange(const tSensorType& type) {
  switch (type.ACB) {
    case 0:
      return TProgRange{type.ACA, type.ACAE};
    case 15360:
    case 31744:
    case 64512:
      return TProgRange{0, type.ACB - 1};
    default:
      return std::nullopt;
  }
}

uint8_t ReadBack(TContext& ctx, uint8_t address, int32_t first, int32_t last, uint8_t MemType,
                 int32_t progStart, int32_t progEnd, std::vector<bool>* delivered) {
  switch (ctx.ReadBackKind) {
    case 0:
      return ReadBlocks32(ctx, address, first, last, MemType, progStart, progEnd, delivered);
    case 1:
      return ReadPages8(ctx, address, first, last, MemType, progStart, progEnd, delivered);
    default:
      return 0xFF;
  }
}

uint8_t VerifyRange(TContext& ctx, uint8_t address, int32_t first, int32_t last, uint8_t MemType,
                    int32_t progStart, int32_t progEnd) {
  if (MemType < 1 || MemType > 3) return ProgOk;
  std::vector<uint8_t>& buf = *MemTypeBuffer(ctx, MemType);
  // A range that does not lie within the buffer cannot be saved or compared.
  if (last >= first && (first < 0 || static_cast<std::size_t>(last) >= buf.size())) return ProgReadBackFailed;
  if (last >= first) {
    std::copy(buf.begin() + first, buf.begin() + last + 1, ctx.LoadBuf.begin() + first);
  }
  // Replies land where their address says, possibly outside the range; the whole buffer is put back.
  const std::vector<uint8_t> before = buf;
  auto restore = [&] { std::copy(before.begin(), before.end(), buf.begin()); };

  std::vector<bool> delivered(buf.size(), false);
  const int32_t end = MemType == 1 ? progEnd : progStart + 12;
  ctx.LastFailure = TFailurePoint{};
  if (ReadBack(ctx, address, first, last, MemType, progStart, end, &delivered) != 0) {
    restore();
    return ProgReadBackFailed;
  }
  // Bytes no reply delivered still hold the image; they must not pass as verified.
  for (int32_t i = first; i <= last; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (!delivered[at] || buf[at] != ctx.LoadBuf[at]) {
      ctx.LastFailure = TFailurePoint{-1, i, 1};  // no command failed: the bytes differ
      restore();
      return ProgVerifyMismatch;
    }
  }
  restore();
  return ProgOk;
}

uint8_t ReadRange(TContext& ctx, uint8_t address, int32_t first, int32_t last, uint8_t MemType,
                  int32_t progStart, int32_t progEnd, std::vector<uint8_t>& bytes) {
  bytes.clear();
  ctx.LastFailure = TFailurePoint{};
  const int32_t command = ReadCommandFor(MemType, ctx.ReadBackKind == 1);
  std::vector<uint8_t>* buf = MemTypeBuffer(ctx, MemType);
  if (buf == nullptr || first < 0 || last < first || static_cast<std::size_t>(last) >= buf->size()) {
    ctx.LastFailure = TFailurePoint{command, first, 0};
    return ProgReadBackFailed;
  }
  // Replies land where their address says, possibly outside the range; the whole buffer is put back.
  const std::vector<uint8_t> before = *buf;
  std::vector<bool> delivered(buf->size(), false);
  bool ok = ReadBack(ctx, address, first, last, MemType, progStart, progEnd, &delivered) == 0;
  // A reply that carried another address left its own block unread: that block's read failed.
  for (int32_t i = first; ok && i <= last; ++i) {
    if (delivered[static_cast<std::size_t>(i)]) continue;
    int32_t end = i;
    while (end < last && !delivered[static_cast<std::size_t>(end) + 1]) ++end;
    ctx.LastFailure = TFailurePoint{command, i, end - i + 1};
    ok = false;
  }
  if (ok) bytes.assign(buf->begin() + first, buf->begin() + last + 1);
  *buf = before;
  return ok ? ProgOk : ProgReadBackFailed;
}

void EnterMainBootloader(TContext& ctx) {
  Send(ctx, CmdOpenBootloader, 0);
  WaitMs(ctx, 500);
}

uint8_t EnterAuxBootloader(TContext& ctx) {
  Send(ctx, CmdOpenBootloader, 0);
  WaitMs(ctx, 100);
  if (!Send(ctx, CmdOpenBootloader, 0)) return ProgOpenCmdFailed;
  WaitMs(ctx, 100);

  ctx.Link.UsbPurgeRx();
  if (!Send(ctx, CmdAuxBootloader, 1)) return ProgAuxCmdFailed;
  return ProgOk;
}

bool RestartController(TContext& ctx) { return Send(ctx, CmdRestart, 0); }

TBootloader ProbeBootloader(TContext& ctx) {
  // A few bytes are enough for a well-formed answer with the address asked for; a short read keeps the
  // time a silent device costs at one read time-out per controller.
  constexpr int32_t kProbeBytes = 16;
  const uint8_t kind = ctx.ReadBackKind;
  const TFailurePoint failure = ctx.LastFailure;
  std::vector<uint8_t> bytes;
  auto answers = [&](uint8_t readBackKind, int32_t first) {
    ctx.ReadBackKind = readBackKind;
    return ReadRange(ctx, 1, first, first + kProbeBytes - 1, 1, 0, 0, bytes) == ProgOk;
  };
  TBootloader found = TBootloader::None;
  if (answers(0, MainProgramRange(SensorTypes[MainImageRow]).First)) {
    found = TBootloader::Main;
  } else if (answers(1, 0)) {
    found = TBootloader::Aux;
  }
  ctx.ReadBackKind = kind;
  ctx.LastFailure = failure;
  return found;
}

uint8_t ProgramMainController(TContext& ctx, int32_t selectedIdx, int32_t progStart, int32_t progEnd) {
  ctx.LastFailure = TFailurePoint{};
  if (selectedIdx == -1) return ProgNoDevice;
  if (selectedIdx < 0 || ctx.Link.UsbOpen(static_cast<uint32_t>(selectedIdx)) != FT_OK) return ProgOpenFailed;
  MainExit onExit(ctx, progEnd);
  Stage(ctx, TUpdateStage::WritingMain);

  const int32_t mid = progStart + (progEnd - progStart) / 2;
  if (ctx.Ui != nullptr) {
    ctx.Ui->SetProgressPosition(progStart);
    ctx.Ui->PanelText(CapL(ctx, 20) + u" 0%");
  }
  EnterMainBootloader(ctx);

  const TProgRange range = MainProgramRange(ctx.CurSensorType);
  ctx.ProgFirst = range.First;
  ctx.ProgLast = range.Last;
  if (const uint8_t code = WriteBlocks32(ctx, 1, ctx.ProgFirst, ctx.ProgLast, 1, progStart, mid); code != 0) {
    return code;
  }
  WaitMs(ctx, 500);
  SetProgress(ctx, mid);

  Stage(ctx, TUpdateStage::VerifyingMain);
  ctx.ReadBackKind = 0;
  if (const uint8_t code = VerifyRange(ctx, 1, ctx.ProgFirst, ctx.ProgLast, 1, mid, progEnd); code != 0) {
    return code;
  }
  return RestartController(ctx) ? ProgOk : ProgRestartFailed;
}

uint8_t ProgramAuxController(TContext& ctx, int32_t progStart, int32_t progEnd, bool inAuxBootloader) {
  const int32_t third = (progEnd - progStart) / 3;
  const int32_t p1 = progStart + third;
  const int32_t p2 = progStart + 2 * third;
  ctx.LastFailure = TFailurePoint{};
  SetProgress(ctx, progStart);

  const std::optional<TProgRange> range = AuxProgramRange(ctx.CurSensorType);
  if (!range) return ProgBadAuxRange;
  ctx.ProgFirst = range->First;
  ctx.ProgLast = range->Last;

  if (const uint8_t code = EnterAuxBootloader(ctx); code != ProgOk) {
    // Found in its auxiliary bootloader, the device may not answer the entry commands again; the bootloader's
    // own answer to a read shows it listens, so the programming goes on as it would after the entry.
    if (!inAuxBootloader || ProbeBootloader(ctx) != TBootloader::Aux) return code;
    ctx.LastFailure = TFailurePoint{};
    ctx.Link.UsbPurgeRx();
  }

  Stage(ctx, TUpdateStage::ErasingAux);
  if (const uint8_t code = ErasePages(ctx, 1, ctx.ProgFirst, ctx.ProgLast, 1, progStart, p1); code != 0) {
    return code;
  }
  WaitMs(ctx, 500);
  Stage(ctx, TUpdateStage::WritingAux);
  if (const uint8_t code = WritePages8(ctx, 1, ctx.ProgFirst, ctx.ProgLast, 1, p1, p2); code != 0)
    return code;
  WaitMs(ctx, 500);

  Stage(ctx, TUpdateStage::VerifyingAux);
  ctx.ReadBackKind = 1;
  const uint8_t verified = VerifyRange(ctx, 1, ctx.ProgFirst, ctx.ProgLast, 1, p2, progEnd);
  const TFailurePoint verifyFailure = ctx.LastFailure;
  const bool restarted = RestartController(ctx);
  if (verified != 0) {
    ctx.LastFailure = verifyFailure;
    return verified;
  }
  return restarted ? ProgOk : ProgRestartFailed;
}

}  // namespace quentaris
