// Command frames: port set-up, the frame checksum, the byte primitives and the checked transaction.
#include <algorithm>

#include "DevUtils.h"

namespace quentaris {

void ConfigurePort(TContext& ctx) {
  UsbLink& link = ctx.Link;
  link.UsbSetBaudRate(115200);
  link.UsbSetDataCharacteristics(8, 0, 0);
  link.UsbSetFlowControl(0, 17, 19);
  link.UsbSetTimeouts(1200, 1200);
  link.UsbClearDtr();
  link.UsbClearRts();
  // The FTDI chip holds a short reply back until its latency timer (16 ms by default) runs out; every
  // transaction here waits for a short reply, so the timer goes as low as it can.
  link.UsbSetLatencyTimer(1);
}

uint8_t FrameChecksum(const TContext& ctx) {
  const auto& tx = ctx.Link.TxBuf;
  const int32_t n = tx[1] * 256 + tx[2];
  // A length byte pair can claim more than the buffer holds; the sum never reads past it.
  const int32_t last = std::min<int32_t>(n - 2, static_cast<int32_t>(LinkBufSize) - 1);
  uint32_t h = tx[0];
  for (int32_t i = 1; i <= last; ++i) {
    h ^= tx[static_cast<std::size_t>(i)];
    if ((h & 0x80u) != 0) {
      h = ((h << 1) & 0xFFu) ^ 0xD4u;
    } else {
      h = (h << 1) & 0xFFu;
    }
  }
  return static_cast<uint8_t>(h & 0x3Fu);
}

int32_t TransmitBytes(TContext& ctx, int32_t n) {
  const uint32_t written = ctx.Link.UsbWrite(static_cast<uint32_t>(std::max(n, 0)));
  if (ctx.EchoOn) {
    ReceiveBytes(ctx, n);
  }
  return static_cast<int32_t>(written);
}

int32_t ReceiveBytes(TContext& ctx, int32_t n) {
  const uint32_t got = ctx.Link.UsbRead(static_cast<uint32_t>(std::max(n, 0)));
  if (ctx.Link.LinkStatus != FT_OK) {
    return 0;
  }
  return static_cast<int32_t>(got);
}

uint8_t StatusMask(const TContext& ctx) { return ctx.StatusMaskOn != 0 ? 0x0F : 0x00; }

bool SendCommand(TContext& ctx, int32_t address, int32_t command, int32_t frameLength, int32_t replyLength) {
  UsbLink& link = ctx.Link;
  // A frame needs its four header bytes and the checksum and must fit the buffers; anything else would
  // be written outside them.
  if (frameLength < 5 || frameLength > static_cast<int32_t>(LinkBufSize) || replyLength < 0 ||
      replyLength > static_cast<int32_t>(LinkBufSize)) {
    return false;
  }
  if (replyLength != 0) {
    link.UsbPurgeRx();
  }
  auto& tx = link.TxBuf;
  tx[0] = static_cast<uint8_t>((address + 0xF0) & 0xFF);
  tx[1] = static_cast<uint8_t>((frameLength >> 8) & 0xFF);
  tx[2] = static_cast<uint8_t>(frameLength & 0xFF);
  tx[3] = static_cast<uint8_t>(command & 0xFF);
  tx[static_cast<std::size_t>(frameLength - 1)] = FrameChecksum(ctx);

  if (TransmitBytes(ctx, frameLength) != frameLength) {
    return false;
  }
  if (replyLength == 0) {
    return true;
  }
  if (ReceiveBytes(ctx, replyLength) != replyLength) {
    return false;
  }
  const auto& rx = link.RxBuf;
  if ((StatusMask(ctx) & rx[0]) != ctx.StatusMaskOn) {
    return false;
  }
  if (replyLength == 1) {
    return (rx[0] & 0xF0) == 0x10;
  }
  if ((rx[0] & 0xF0) != 0xF0) {
    return false;
  }
  // The auxiliary check is answered like an identify request.
  const int32_t expected = command == 38 ? 37 : command;
  return rx[3] == expected;
}

}  // namespace quentaris
