// The simulated device's protocol engine: frame parsing, identification replies, both bootloaders, restarts.
#include "SimDevice.h"

#include <algorithm>
#include <optional>

namespace quentaris::sim {

namespace {

// Turns the bytes a host writes into the replies of a simulated device with two controllers, and
// keeps the memories, mode and restart state that those bytes change. Receive buffers input and
// cuts out frames with a good length and checksum; State::Handle then picks a handler by the
// current mode and applies the reply faults to what it returns. The mode decides what a command
// code means: 34 leads from normal operation to the main bootloader, 41 from there to the
// auxiliary one, and 22 leaves either. All of this lives in one State, which SimDevice's public
// methods reach under a single mutex, while State's own methods take no lock.
constexpr uint8_t kAddressByte = 0xF1;  // the device listens on address 1 only
// Address byte, two length bytes, command and checksum. Since Receive drops shorter frames, the
// handlers may read the command at index 3 without a size check.
constexpr std::size_t kMinFrame = 5;
constexpr std::size_t kMaxFrame = 32768;
// Block writes, erases and the entry to the auxiliary bootloader are answered with this bare byte,
// without address, length or checksum around it.
constexpr uint8_t kAck = 0x10;
constexpr uint8_t kNak = 0x20;
// A frame whose bytes stop coming for this long is abandoned, as the device's receiver does on a line gap.
constexpr auto kInputGap = std::chrono::milliseconds(200);

constexpr std::size_t kMainFlashSize = 0x40000;
constexpr std::size_t kMainType2Size = 0x10000;
constexpr std::size_t kMainType3Size = 512;
constexpr std::size_t kAuxFlashSize = 0x10000;
constexpr std::size_t kAuxType2Size = 0x10000;
constexpr std::size_t kAuxType3Size = 512;
// The erase unit of the auxiliary flash; the wrong-address fault also shifts auxiliary read
// replies by this much.
constexpr std::size_t kAuxPage = 64;
constexpr uint32_t kMainFlashOffset = 0x80000000u;
constexpr uint32_t kMainType3Offset = 0x80800000u;

// Codes 17, 18, 19 and 23 are used by both bootloaders with different layouts: the main one
// expects a 32-bit address, the auxiliary one a 24-bit address.
enum Cmd : uint8_t {
  kRead17 = 17,
  kWrite18 = 18,
  kWrite19 = 19,
  kErase20 = 20,
  kRestart22 = 22,
  kRead23 = 23,
  kWrite24 = 24,
  kRead25 = 25,
  kBoot34 = 34,
  kIdentify37 = 37,
  kAuxCheck38 = 38,
  kAuxBoot41 = 41,
  kCalib113 = 113,
};

// The frame checksum as the device computes it: an 8-bit shift register with feedback 0xD4, low 6 bits sent.
uint8_t Checksum(const uint8_t* frame, std::size_t length) {
  unsigned h = frame[0];
  // Stops before the last byte, which is the checksum's own place, so the same function serves to
  // seal a reply and to check a received frame. Example: F1 00 05 16 takes h through F1, 36, 66
  // and E0, and the low six bits give 20.
  for (std::size_t i = 1; i + 1 < length; ++i) {
    h ^= frame[i];
    h = (h & 0x80u) ? ((h << 1) & 0xFFu) ^ 0xD4u : (h << 1) & 0xFFu;
  }
  return static_cast<uint8_t>(h & 0x3Fu);
}

// Keeps only the low 16 bits of v; PutBe32 relies on this when it passes the whole value for the
// lower half.
void PutBe16(std::vector<uint8_t>& out, std::size_t at, uint32_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

void PutBe32(std::vector<uint8_t>& out, std::size_t at, uint32_t v) {
  PutBe16(out, at, v >> 16);
  PutBe16(out, at + 2, v);
}

// The big-endian readers do no bounds check; callers compare the frame size with the command's
// layout first.
uint32_t Be16(const std::vector<uint8_t>& f, std::size_t at) {
  return (static_cast<uint32_t>(f[at]) << 8) | f[at + 1];
}

uint32_t Be24(const std::vector<uint8_t>& f, std::size_t at) {
  return (static_cast<uint32_t>(f[at]) << 16) | Be16(f, at + 1);
}

uint32_t Be32(const std::vector<uint8_t>& f, std::size_t at) { return (Be16(f, at) << 16) | Be16(f, at + 2); }

// A reply frame of the given total length: address byte, length, command echo, room for data, checksum.
std::vector<uint8_t> NewReply(std::size_t length, uint8_t echo) {
  std::vector<uint8_t> r(length, 0);
  r[0] = kAddressByte;
  PutBe16(r, 1, static_cast<uint32_t>(length));
  r[3] = echo;
  return r;
}

// Must come after the last change to the reply's contents, because the checksum covers every byte
// before it.
void Seal(std::vector<uint8_t>& r) { r.back() = Checksum(r.data(), r.size()); }

// One memory of a controller. Flash that is written AND-wise can only clear bits; an erase sets them again.
struct Memory {
  std::vector<uint8_t> Bytes;
  bool AndWrite = false;
  // Compared with the index in Read only, so the stored byte stays intact and -1 matches nothing.
  int FlipIndex = -1;  // read back inverted (fault)

  explicit Memory(std::size_t size, bool andWrite = false) : Bytes(size, 0xFF), AndWrite(andWrite) {}

  // The sum is taken in 64 bits, so a large 32-bit address cannot wrap round into range. An empty
  // block never fits. In a 512-byte memory, 64 bytes at index 448 fit and at 449 they do not.
  [[nodiscard]] bool Fits(uint64_t index, uint64_t n) const { return n > 0 && index + n <= Bytes.size(); }

  void Write(std::size_t index, const uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // With AndWrite, writing 0xF0 over 0x3C leaves 0x30; the stored result can differ from the
      // data although the block was acknowledged.
      Bytes[index + i] = AndWrite ? static_cast<uint8_t>(Bytes[index + i] & data[i]) : data[i];
    }
  }

  void Read(std::size_t index, uint8_t* out, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = index + i;
      out[i] = static_cast<int>(at) == FlipIndex ? static_cast<uint8_t>(~Bytes[at]) : Bytes[at];
    }
  }
};

}  // namespace

struct SimDevice::State {
  SimModel Model;
  SimFaults Faults;
  SimMode Mode = SimMode::Normal;

  std::vector<uint8_t> In;  // bytes of a frame not yet complete
  Clock::time_point LastInput{};
  std::vector<std::vector<uint8_t>> Log;

  Memory MainFlash{kMainFlashSize};
  Memory MainType2{kMainType2Size};
  Memory MainType3{kMainType3Size};
  // The auxiliary controller's flash behaves as real flash: writes clear bits, only an erase sets them.
  Memory AuxFlash{kAuxFlashSize, true};
  Memory AuxType2{kAuxType2Size};
  Memory AuxType3{kAuxType3Size};

  // Makes the next restart or power cycle switch the reported version to SwVerAfterUpdate; a write
  // or erase in either controller sets it.
  bool Programmed = false;  // something was written or erased since the last restart
  // Unlike Programmed, this survives a power cycle, so a device with a half-written main flash
  // keeps starting in its main bootloader until 22 is obeyed there.
  bool MainIncomplete = false;  // the main flash was written since the main bootloader was last left by 22
  bool Restarting = false;
  Clock::time_point RestartDoneAt{};
  int RestartCount = 0;
  std::vector<SimMode> RestartedFrom;
  // Goes up each time the device drops off the bus or is power-cycled, so a handle can tell that
  // the device it was opened on has been away since.
  uint64_t Epoch = 0;

  int WriteBlockCount = 0;  // erase and write frames since the faults were set
  int ReadBlockCount = 0;
  int FrameCount = 0;                    // frames of any command since the faults were set
  std::array<int, 256> CommandFrames{};  // frames per command since the faults were set

  // Restarting stays set after the restart time has run out, until Receive or PowerCycle clears
  // it, so the time has to be compared here as well.
  [[nodiscard]] bool OnBus(Clock::time_point now) const {
    if (Faults.Unplugged) {
      return false;
    }
    return !Restarting || (!Faults.NeverComesBack && now >= RestartDoneAt);
  }

  void Handle(const std::vector<uint8_t>& frame, Clock::time_point now, std::vector<Reply>& out);
  std::optional<std::vector<uint8_t>> HandleNormal(const std::vector<uint8_t>& f);
  std::optional<std::vector<uint8_t>> HandleMainBoot(const std::vector<uint8_t>& f);
  std::optional<std::vector<uint8_t>> HandleAuxBoot(const std::vector<uint8_t>& f);
  std::vector<uint8_t> BlockStatus(bool ok);
  Memory* MainMemoryAt(bool type2Command, uint32_t addr, uint64_t& index);
  void StartRestart(Clock::time_point now);
  [[nodiscard]] std::vector<uint8_t> IdentifyReply() const;
};

// The main controller's memory an address names: commands 18/23 reach memory type 2 directly, the others
// type 3 or the flash by their offsets; nullptr for an address below both offsets.
Memory* SimDevice::State::MainMemoryAt(bool type2Command, uint32_t addr, uint64_t& index) {
  if (type2Command) {
    index = addr;
    return &MainType2;
  }
  // The higher offset is tested first, since type 3 addresses also lie above the flash offset.
  // Only the start is mapped here: 0x80000200 becomes flash index 0x200, while 0x80040000 yields
  // an index past the flash end that the caller's Fits refuses.
  if (addr >= kMainType3Offset) {
    index = addr - kMainType3Offset;
    return &MainType3;
  }
  if (addr >= kMainFlashOffset) {
    index = addr - kMainFlashOffset;
    return &MainFlash;
  }
  return nullptr;
}

std::vector<uint8_t> SimDevice::State::IdentifyReply() const {
  // The 85 bytes end with the 32-character description at 52 to 83 and the checksum at 84. Numbers
  // go high byte first: serial number 100001 is sent as 00 01 86 A1.
  std::vector<uint8_t> r = NewReply(85, kIdentify37);
  const SimModel& m = Model;
  r[4] = 1;  // Info4
  r[5] = 0;  // Info5
  r[6] = m.Ty;
  r[7] = m.STy;
  r[8] = m.MobileFlag;
  r[9] = 0;  // Info9
  PutBe16(r, 10, m.HwVer);
  PutBe32(r, 12, static_cast<uint32_t>(m.SerialNo));
  PutBe16(r, 16, m.SwVer);
  PutBe32(r, 18, 0x00010000u);  // Info18: measuring range
  PutBe32(r, 22, 0x000186A0u);  // Info22: operating hours counter
  PutBe16(r, 26, 0);            // Info26
  PutBe32(r, 28, 0xFFFFFFFFu);  // Info28..Info40: reserved, unset
  PutBe32(r, 32, 0xFFFFFFFFu);
  PutBe32(r, 36, 0xFFFFFFFFu);
  PutBe32(r, 40, 0xFFFFFFFFu);
  PutBe16(r, 44, 0xFFFF);
  PutBe16(r, 46, 0xFFFF);
  r[48] = 0xFF;
  r[49] = m.Battery;
  // Cut or padded with spaces to exactly 32 characters, so the copy can neither run into the
  // checksum nor leave zeros behind a short name. "QUENTARIS TQ" is followed by 20 spaces.
  std::string text = m.Description.substr(0, 32);
  text.resize(32, ' ');
  std::copy(text.begin(), text.end(), r.begin() + 52);
  Seal(r);
  return r;
}

// Call this exactly once per erase or write frame, before memory is touched: it advances the block
// counter, even for malformed frames, and may turn a good block into a refused one. It never turns
// a bad block good, which lets callers use the checked address whenever the answer is kAck.
// FailStatusAtBlock 3 refuses the fourth block.
std::vector<uint8_t> SimDevice::State::BlockStatus(bool ok) {
  const int k = WriteBlockCount++;
  if (k == Faults.FailStatusAtBlock) {
    ok = false;
  }
  return {ok ? kAck : kNak};
}

void SimDevice::State::StartRestart(Clock::time_point now) {
  // The new version is taken over at the restart, not at the write, so a device that is still in a
  // bootloader keeps its old SwVer.
  if (Programmed) {
    Model.SwVer = Model.SwVerAfterUpdate;
  }
  Programmed = false;
  // This and the push below need the mode being left, so both come before Mode is reset. A restart
  // out of the auxiliary bootloader does not clear the flag.
  if (Mode == SimMode::MainBoot) MainIncomplete = false;
  RestartedFrom.push_back(Mode);
  Mode = SimMode::Normal;
  Restarting = true;
  RestartDoneAt = now + Model.RestartTime;
  ++RestartCount;
  ++Epoch;
  In.clear();
}

std::optional<std::vector<uint8_t>> SimDevice::State::HandleNormal(const std::vector<uint8_t>& f) {
  switch (f[3]) {
    case kIdentify37:
      return IdentifyReply();
    case kAuxCheck38: {
      if (Faults.AuxSilent) {
        return std::nullopt;
      }
      // The auxiliary controller answers through the main one, which tags the reply as an identify.
      std::vector<uint8_t> r = NewReply(21, kIdentify37);
      r[4] = 8;  // auxiliary controller type
      PutBe16(r, 5, Model.SwVer);
      Seal(r);
      return r;
    }
    case kCalib113: {
      std::vector<uint8_t> r = NewReply(13, kCalib113);
      for (std::size_t k = 0; k < 4; ++k) {
        PutBe16(r, 4 + 2 * k, Model.IOutCal[k]);
      }
      Seal(r);
      return r;
    }
    // The switch happens without any answer; a host learns of it only from how later frames are
    // answered.
    case kBoot34:
      Mode = SimMode::MainBoot;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> SimDevice::State::HandleMainBoot(const std::vector<uint8_t>& f) {
  const uint8_t cmd = f[3];
  switch (cmd) {
    case kBoot34:
      return std::nullopt;
    case kAuxBoot41:
      // The mode changes before the silence fault is looked at, so a silent device has still
      // entered its auxiliary bootloader.
      Mode = SimMode::AuxBoot;
      if (Faults.AuxSilent) {
        return std::nullopt;
      }
      return std::vector<uint8_t>{kAck};
    case kWrite19:
    case kWrite18: {
      // Four header bytes, four address bytes, at least one data byte and the checksum make 10;
      // the other 9 bytes are overhead, so a 521-byte frame carries 512 data bytes.
      if (f.size() < 10) {
        return BlockStatus(false);
      }
      const uint32_t addr = Be32(f, 4);
      const std::size_t n = f.size() - 9;
      uint64_t index = 0;
      Memory* mem = MainMemoryAt(cmd == kWrite18, addr, index);
      const bool fits = mem != nullptr && mem->Fits(index, n);
      std::vector<uint8_t> status = BlockStatus(fits);
      // The answer decides, not fits: an injected failure must leave memory and flags untouched.
      // kAck also implies that mem is not null.
      if (status[0] == kAck) {
        mem->Write(static_cast<std::size_t>(index), f.data() + 8, n);
        Programmed = true;
        MainIncomplete = MainIncomplete || mem == &MainFlash;
      }
      return status;
    }
    case kRead17:
    case kRead23: {
      // Counted before the size check, so malformed reads use up a block number as well.
      const int k = ReadBlockCount++;
      if (f.size() != 11) {
        return std::vector<uint8_t>{kNak};
      }
      const uint32_t addr = Be32(f, 4);
      const std::size_t n = Be16(f, 8);
      uint64_t index = 0;
      const Memory* mem = MainMemoryAt(cmd == kRead23, addr, index);
      if (mem == nullptr || !mem->Fits(index, n)) {
        return std::vector<uint8_t>{kNak};
      }
      std::vector<uint8_t> r = NewReply(n + 9, cmd);
      uint32_t replyAddr = addr;
      if (k == Faults.ReadWrongAddressAtBlock) {
        // Only the address in the reply is shifted; the data still come from the address asked
        // for. The subtraction may wrap: a type 2 read at 0 reports 0xFFFFFE00.
        replyAddr -= 512;
      }
      if (k == Faults.ReadWrongEchoAtBlock) {
        r[3] = cmd == kRead17 ? kRead23 : kRead17;
      }
      PutBe32(r, 4, replyAddr);
      mem->Read(static_cast<std::size_t>(index), r.data() + 8, n);
      // Sealed after the address and echo faults, so such a reply has a valid checksum and only
      // comparing its fields with the request reveals it.
      Seal(r);
      return r;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> SimDevice::State::HandleAuxBoot(const std::vector<uint8_t>& f) {
  const uint8_t cmd = f[3];
  // Collected rather than returned at once, so that the AuxSilent check at the end suppresses the
  // answer while erases and writes still take effect.
  std::optional<std::vector<uint8_t>> reply;
  switch (cmd) {
    case kAuxBoot41:
      if (Faults.AuxBootIgnoresEntry) break;
      reply = std::vector<uint8_t>{kAck};
      break;
    case kErase20: {
      // A frame of the wrong size gets the first address past the flash, which the range check
      // below refuses.
      const uint32_t addr = f.size() == 8 ? Be24(f, 4) : static_cast<uint32_t>(kAuxFlashSize);
      // Rounds down to the start of the page, so an address inside a page erases all of it: 100
      // becomes 64, and bytes 64 to 127 are set to 0xFF.
      const std::size_t page = addr / kAuxPage * kAuxPage;
      std::vector<uint8_t> status = BlockStatus(addr < kAuxFlashSize);
      if (status[0] == kAck) {
        std::fill_n(AuxFlash.Bytes.begin() + static_cast<std::ptrdiff_t>(page), kAuxPage, uint8_t{0xFF});
        Programmed = true;
      }
      reply = std::move(status);
      break;
    }
    case kWrite19:
    case kWrite18:
    case kWrite24: {
      Memory& mem = cmd == kWrite19 ? AuxFlash : cmd == kWrite18 ? AuxType2 : AuxType3;
      // Four header bytes, three address bytes, at least one data byte and the checksum. A shorter
      // frame gets length 0 and is refused, but still counts as a block.
      const bool wellFormed = f.size() >= 9;
      const uint32_t addr = wellFormed ? Be24(f, 4) : 0;
      const std::size_t n = wellFormed ? f.size() - 8 : 0;
      std::vector<uint8_t> status = BlockStatus(wellFormed && mem.Fits(addr, n));
      if (status[0] == kAck) {
        mem.Write(addr, f.data() + 7, n);
        Programmed = true;
      }
      reply = std::move(status);
      break;
    }
    case kRead17:
    case kRead23:
    case kRead25: {
      const int k = ReadBlockCount++;
      const Memory& mem = cmd == kRead17 ? AuxFlash : cmd == kRead23 ? AuxType2 : AuxType3;
      const uint32_t addr = f.size() == 9 ? Be24(f, 4) : 0;
      // The length is a single byte here, so one read returns at most 255 bytes. A frame of the
      // wrong size gets length 0, which Fits refuses.
      const std::size_t n = f.size() == 9 ? f[7] : 0;
      if (!mem.Fits(addr, n)) {
        reply = std::vector<uint8_t>{kNak};
        break;
      }
      std::vector<uint8_t> r = NewReply(n + 8, cmd);
      uint32_t replyAddr = addr;
      if (k == Faults.ReadWrongAddressAtBlock) {
        replyAddr -= static_cast<uint32_t>(kAuxPage);
      }
      if (k == Faults.ReadWrongEchoAtBlock) {
        r[3] = cmd == kRead17 ? kRead23 : kRead17;
      }
      r[4] = 0;
      // The top address byte is always sent as 0, as the auxiliary memories end at 0x10000. With
      // the wrong-address fault, a read at 0 therefore reports 0xFFC0.
      PutBe16(r, 5, replyAddr & 0xFFFFu);
      mem.Read(addr, r.data() + 7, n);
      Seal(r);
      reply = std::move(r);
      break;
    }
    default:
      break;
  }
  if (Faults.AuxSilent) {
    return std::nullopt;
  }
  return reply;
}

void SimDevice::State::Handle(const std::vector<uint8_t>& frame, Clock::time_point now,
                              std::vector<Reply>& out) {
  Log.push_back(frame);
  const uint8_t cmd = frame[3];
  // Evaluated before the counter goes up, so frame numbers start at 0. A negative
  // ReplyFaultAtFrame makes the reply faults apply to every reply.
  const bool faulty = Faults.ReplyFaultAtFrame < 0 ||
                      (cmd == Faults.ReplyFaultCommand && CommandFrames[cmd] == Faults.ReplyFaultAtFrame);
  ++CommandFrames[cmd];
  // Handled ahead of the mode switch because both bootloaders obey it alike and neither answers.
  // In Normal mode it falls through to HandleNormal, which ignores it.
  if (cmd == kRestart22 && Mode != SimMode::Normal) {
    StartRestart(now);
    return;
  }
  std::optional<std::vector<uint8_t>> reply;
  switch (Mode) {
    case SimMode::Normal:
      reply = HandleNormal(frame);
      break;
    case SimMode::MainBoot:
      reply = HandleMainBoot(frame);
      break;
    case SimMode::AuxBoot:
      reply = HandleAuxBoot(frame);
      break;
  }
  if (!reply) {
    return;
  }
  if (!faulty) {
    out.push_back(Reply{std::move(*reply), now});
    return;
  }
  // The handler has already run by now, so a withheld or spoiled reply does not undo a write, an
  // erase or a mode change.
  if (Faults.NoReply || Faults.SilentCommands.contains(cmd)) {
    return;
  }
  std::vector<uint8_t>& r = *reply;
  if (Faults.CorruptStatus) {
    r[0] ^= 0x30;  // 0xF1 becomes 0xC1, an ack 0x10 becomes 0x20
  }
  // Replies of up to three bytes have no echo to spoil, which leaves the single status bytes
  // alone. The checksum is not recomputed after this change.
  if (Faults.WrongEcho && r.size() > 3) {
    r[3] = static_cast<uint8_t>(r[3] + 1);
  }
  // Cutting comes after the byte changes, which need the full reply. A limit of 0 empties the
  // reply, and the check below then sends nothing.
  if (Faults.ShortReply >= 0 && r.size() > static_cast<std::size_t>(Faults.ShortReply)) {
    r.resize(static_cast<std::size_t>(Faults.ShortReply));
  }
  if (r.empty()) {
    return;
  }
  out.push_back(Reply{std::move(r), now + Faults.ReplyDelay});
}

SimDevice::SimDevice(SimModel model) : m_State(std::make_shared<State>()) {
  m_State->Model = std::move(model);
}

SimModel SimDevice::Model() const {
  std::lock_guard lock(m_Mutex);
  return m_State->Model;
}

void SimDevice::SetModel(const SimModel& model) {
  std::lock_guard lock(m_Mutex);
  m_State->Model = model;
}

SimFaults SimDevice::Faults() const {
  std::lock_guard lock(m_Mutex);
  return m_State->Faults;
}

void SimDevice::SetFaults(const SimFaults& faults) {
  std::lock_guard lock(m_Mutex);
  State& s = *m_State;
  // Only the change from present to unplugged counts as leaving the bus; setting the fault again
  // does not raise Epoch a second time.
  if (faults.Unplugged && !s.Faults.Unplugged) {
    ++s.Epoch;
    s.In.clear();
  }
  s.Faults = faults;
  // Memory knows nothing of SimFaults, so the indexes are copied into it; assigning Faults alone
  // would not flip any byte.
  s.MainFlash.FlipIndex = faults.FlipMainFlashByte;
  s.AuxFlash.FlipIndex = faults.FlipAuxFlashByte;
  s.WriteBlockCount = 0;
  s.ReadBlockCount = 0;
  s.FrameCount = 0;
  s.CommandFrames.fill(0);
}

std::vector<SimDevice::Reply> SimDevice::Receive(std::span<const uint8_t> bytes, Clock::time_point now) {
  std::lock_guard lock(m_Mutex);
  State& s = *m_State;
  std::vector<Reply> out;
  // Bytes sent while the device is away are lost: they are neither buffered nor logged. State's
  // OnBus is used because SimDevice's own would lock the mutex already held here.
  if (!s.OnBus(now)) {
    return out;
  }
  if (s.Restarting) {
    s.Restarting = false;  // back on the bus: the restart is over
  }
  // Without this, a stray address byte followed by a plausible length could hold back later frames
  // until that many bytes had come. The gap is measured between calls and must exceed 200 ms.
  if (!s.In.empty() && now - s.LastInput > kInputGap) {
    s.In.clear();
  }
  s.LastInput = now;
  s.In.insert(s.In.end(), bytes.begin(), bytes.end());

  // Resynchronise on the next address byte whenever the bytes at the front cannot start a good frame.
  std::size_t start = 0;
  while (start < s.In.size()) {
    if (s.In[start] != kAddressByte) {
      ++start;
      continue;
    }
    // Too few bytes to read the length: they stay buffered for the next call, just as an
    // incomplete frame does below.
    if (s.In.size() - start < 3) {
      break;
    }
    const std::size_t length = (static_cast<std::size_t>(s.In[start + 1]) << 8) | s.In[start + 2];
    if (length < kMinFrame || length > kMaxFrame) {
      ++start;
      continue;
    }
    if (s.In.size() - start < length) {
      break;
    }
    const uint8_t* f = s.In.data() + start;
    if (Checksum(f, length) != f[length - 1]) {
      // Moves on by one byte rather than by the claimed length, because a good frame may begin
      // inside the bad one.
      ++start;
      continue;
    }
    // Handle gets a copy because a restart clears In, the buffer f points into.
    std::vector<uint8_t> frame(f, f + length);
    start += length;
    // Frames are counted from 0 as they pass the checksum, whatever their command. The one that
    // triggers the fault never reaches Handle, so it is missing from the log and has no effect.
    if (s.FrameCount++ == s.Faults.UnplugAtFrame) {
      // Pulled out as this frame arrived: it is lost, and so is whatever followed it.
      s.Faults.Unplugged = true;
      ++s.Epoch;
      start = s.In.size();
      break;
    }
    s.Handle(frame, now, out);
    if (s.Restarting) {
      start = s.In.size();  // a restarting controller loses whatever followed
    }
  }
  // Drops what was consumed or skipped and keeps the unfinished tail. After a restart In is
  // already empty, so nothing is left to remove.
  s.In.erase(s.In.begin(), s.In.begin() + static_cast<std::ptrdiff_t>(std::min(start, s.In.size())));
  return out;
}

void SimDevice::ResetInput() {
  std::lock_guard lock(m_Mutex);
  m_State->In.clear();
}

std::vector<uint8_t> SimDevice::MainFlash() const {
  std::lock_guard lock(m_Mutex);
  // A copy of the stored bytes; the flip fault shows only in protocol reads, not here.
  return m_State->MainFlash.Bytes;
}

std::vector<uint8_t> SimDevice::AuxFlash() const {
  std::lock_guard lock(m_Mutex);
  return m_State->AuxFlash.Bytes;
}

// Sets the contents directly, without marking the device as programmed or incomplete.
void SimDevice::FillMainFlash(uint8_t value) {
  std::lock_guard lock(m_Mutex);
  std::fill(m_State->MainFlash.Bytes.begin(), m_State->MainFlash.Bytes.end(), value);
}

// Bypasses the rule that writes only clear bits, so any value can be set without an erase.
void SimDevice::FillAuxFlash(uint8_t value) {
  std::lock_guard lock(m_Mutex);
  std::fill(m_State->AuxFlash.Bytes.begin(), m_State->AuxFlash.Bytes.end(), value);
}

std::vector<std::vector<uint8_t>> SimDevice::FrameLog() const {
  std::lock_guard lock(m_Mutex);
  return m_State->Log;
}

void SimDevice::ClearFrameLog() {
  std::lock_guard lock(m_Mutex);
  m_State->Log.clear();
}

bool SimDevice::OnBus(Clock::time_point now) const {
  std::lock_guard lock(m_Mutex);
  return m_State->OnBus(now);
}

int SimDevice::Restarts() const {
  std::lock_guard lock(m_Mutex);
  return m_State->RestartCount;
}

std::vector<SimMode> SimDevice::RestartedFrom() const {
  std::lock_guard lock(m_Mutex);
  return m_State->RestartedFrom;
}

void SimDevice::PowerCycle() {
  std::lock_guard lock(m_Mutex);
  State& s = *m_State;
  // Whatever firmware the flash holds starts: the new main controller's version once it was written.
  if (s.Programmed) s.Model.SwVer = s.Model.SwVerAfterUpdate;
  s.Programmed = false;
  // MainIncomplete is left set, so switching off and on again leads back to the main bootloader.
  s.Mode = s.MainIncomplete ? SimMode::MainBoot : SimMode::Normal;
  // Ends a restart under way, even one that NeverComesBack would keep off the bus. An Unplugged
  // fault still holds.
  s.Restarting = false;
  s.In.clear();
  ++s.Epoch;
}

uint64_t SimDevice::Epoch() const {
  std::lock_guard lock(m_Mutex);
  return m_State->Epoch;
}

SimMode SimDevice::Mode() const {
  std::lock_guard lock(m_Mutex);
  return m_State->Mode;
}

SimDevice::Kept SimDevice::Keep() const {
  std::lock_guard lock(m_Mutex);
  return Kept{m_State->Mode, m_State->Programmed, m_State->MainFlash.Bytes, m_State->AuxFlash.Bytes};
}

void SimDevice::Restore(const Kept& kept) {
  std::lock_guard lock(m_Mutex);
  m_State->Mode = kept.Mode;
  m_State->Programmed = kept.Programmed;
  // Block checks go by the size of Bytes, so a flash of another length would change the valid
  // address range. A default-made Kept has empty flashes and therefore changes only Mode and
  // Programmed.
  if (kept.MainFlash.size() == m_State->MainFlash.Bytes.size()) m_State->MainFlash.Bytes = kept.MainFlash;
  if (kept.AuxFlash.size() == m_State->AuxFlash.Bytes.size()) m_State->AuxFlash.Bytes = kept.AuxFlash;
}

}  // namespace quentaris::sim
