// One simulated QUENTARIS device: its model, its two controllers' flash, the protocol engine and faults.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace quentaris::sim {

using Clock = std::chrono::steady_clock;

// What the device reports about itself.
struct SimModel {
  std::string Description = "QUENTARIS TQ";  // USB description
  std::string UsbSerial = "QT000001";        // USB chip serial number
  uint8_t Ty = 4;
  uint8_t STy = 50;
  uint8_t MobileFlag = 1;
  uint16_t HwVer = 3;
  int32_t SerialNo = 100001;
  uint16_t SwVer = 0x01C0;  // V02.80: one older than the carried firmware
  uint8_t Battery = 87;
  std::array<uint16_t, 4> IOutCal{100, 2000, 100, 2000};
  // After a restart that follows programming (any block written or page erased) the device reports this
  // software version; SwVer takes the value then.
  uint16_t SwVerAfterUpdate = 0x01C1;  // V02.81
  // How long the device stays off the bus after command 22.
  std::chrono::milliseconds RestartTime{1500};
};

// Faults to inject; all off by default. Counters (k) count from 0 in the order the device receives frames;
// SetFaults starts them again from 0, so a test arms a fault right before the run it is meant for.
struct SimFaults {
  bool NoReply = false;                     // answers nothing at all
  std::set<uint8_t> SilentCommands;         // answers nothing to these command codes
  int ShortReply = -1;                      // >= 0: every reply is cut to this many bytes
  bool CorruptStatus = false;               // first byte's high nibble wrong: F1->C1, 10->20
  bool WrongEcho = false;                   // byte 3 of multi-byte replies is one too high
  std::chrono::milliseconds ReplyDelay{0};  // every reply is held back this long
  bool Unplugged = false;                   // gone from the bus; an open port fails all I/O
  int FailStatusAtBlock = -1;               // k-th erase/write block: status 0x20, no write
  int ReadWrongAddressAtBlock = -1;         // k-th read-back reply carries an address one chunk lower
  int ReadWrongEchoAtBlock = -1;            // k-th read-back reply carries another command in byte 3
  int FlipMainFlashByte = -1;               // this main-flash index reads back inverted
  int FlipAuxFlashByte = -1;                // the same for the auxiliary flash
  bool NeverComesBack = false;              // after command 22 the device stays off the bus
  bool AuxSilent = false;                   // command 38 and the auxiliary bootloader do not answer
  // Once its auxiliary bootloader runs, the device ignores the entry command 41 (it answers the bootloader's
  // own commands): what a device does there is not fixed, so both ways are simulated.
  bool AuxBootIgnoresEntry = false;
  // >= 0: the reply faults (NoReply, SilentCommands, ShortReply, CorruptStatus, WrongEcho, ReplyDelay) spoil
  // only the reply to the k-th frame carrying command ReplyFaultCommand; every other frame is answered well.
  int ReplyFaultAtFrame = -1;
  uint8_t ReplyFaultCommand = 0;
  int UnplugAtFrame = -1;  // the k-th frame of any command is lost: the device leaves the bus as it arrives
};

// Which firmware answers frames. Normal: 37, 38, 113; 34 starts the main bootloader; block frames go
// unanswered. MainBoot: 32-bit block
// frames (17, 19 by offset 0x80000000 / 0x80800000; 18, 23 without offset), 41 acks and hands over to
// AuxBoot: 24-bit frames (erase 20, write 19/18/24, read 17/23/25). 22 in either bootloader restarts.
// All memories start erased (0xFF); the auxiliary flash clears bits on write as real flash does, so a page
// must be erased before it takes new data; the other memories are overwritten. A block outside its memory
// is answered with status 0x20 (writes) or the single byte 0x20 (reads).
enum class SimMode { Normal, MainBoot, AuxBoot };

class SimDevice {
 public:
  explicit SimDevice(SimModel model = {});

  // Model and faults may be changed by a test at any time; the engine reads them under the lock.
  SimModel Model() const;
  void SetModel(const SimModel& model);
  SimFaults Faults() const;
  void SetFaults(const SimFaults& faults);

  // The byte engine: bytes the host wrote go in; the complete replies they caused come out, with the
  // time each reply is ready (faults such as a reply delay push that time out). Bad frames (checksum,
  // length) are swallowed silently, as the real device does.
  struct Reply {
    std::vector<uint8_t> Bytes;
    Clock::time_point ReadyAt;
  };
  std::vector<Reply> Receive(std::span<const uint8_t> bytes, Clock::time_point now);
  // Forget a half-received frame (the host purged or closed the port).
  void ResetInput();

  // Flash of the two controllers and the other memory types (index = address within the type).
  std::vector<uint8_t> MainFlash() const;  // 0x40000 bytes, memory type 1 of the main controller
  std::vector<uint8_t> AuxFlash() const;   // 0x10000 bytes, memory type 1 of the auxiliary controller
  void FillMainFlash(uint8_t value);
  void FillAuxFlash(uint8_t value);

  // Every well-formed frame received, in order (for tests that check bytes on the wire).
  std::vector<std::vector<uint8_t>> FrameLog() const;
  void ClearFrameLog();

  // Restart state: after command 22 the device is off the bus until RestartDoneAt (or for good).
  bool OnBus(Clock::time_point now) const;
  int Restarts() const;
  // The firmware each restart command was obeyed in (MainBoot or AuxBoot), in order.
  std::vector<SimMode> RestartedFrom() const;
  // Power off and on again (a self-powered device switched, or a USB-powered one replugged). A device whose
  // main flash was written and not left through command 22 since (a write cut short, the program killed)
  // holds no complete firmware and starts in its main bootloader; any other starts its firmware (Normal),
  // also one left in its auxiliary bootloader, whose main controller is complete. A handle opened before
  // is dead. The main controller reports the new version when it was written since the last restart; a
  // half-received frame is lost.
  void PowerCycle();
  // Changes whenever the device leaves the bus (restart, unplug fault): a handle opened before is dead.
  uint64_t Epoch() const;
  SimMode Mode() const;

  // What a device keeps when it is put away and taken out again (the simulated devices kept between runs):
  // the firmware that answers, whether something was written since the last restart, both flashes.
  struct Kept {
    SimMode Mode = SimMode::Normal;
    bool Programmed = false;
    std::vector<uint8_t> MainFlash;
    std::vector<uint8_t> AuxFlash;
  };
  Kept Keep() const;
  // Flashes of another size than this device's are left as they are.
  void Restore(const Kept& kept);

 private:
  // implementation detail owned by sim/SimDevice.cpp
  struct State;
  mutable std::mutex m_Mutex;
  std::shared_ptr<State> m_State;
};

}  // namespace quentaris::sim
