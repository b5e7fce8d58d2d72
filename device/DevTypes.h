// Plain records shared by identification, discovery and the window: device data, identify reply, device type.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quentaris {

// Four output-current calibration values; all ones (0xFFFF, -1) marks a value not read.
using TIOutCal = std::array<int16_t, 4>;

// One detected device. Texts made from device data are 8-bit texts (UTF-8 on Linux).
struct TDeviceData {
  int32_t Idx = 0;       // index in the driver's list
  std::string SN;        // USB chip serial number
  std::string Name;      // USB description
  std::string SNS;       // device serial number as displayed
  std::string Hw;        // hardware version as displayed
  std::string Sw;        // software version as displayed
  bool IsMobile = false;
  uint8_t Battery = 0;   // percent
  TIOutCal IOutCal{};
  bool operator==(const TDeviceData&) const = default;
};

// Decoded identify reply (command 37), host byte order.
struct TDeviceInfo {
  uint8_t Info4 = 0;
  uint8_t Info5 = 0;
  uint8_t Ty = 0;
  uint8_t STy = 0;
  uint8_t MobileFlag = 0;
  uint8_t Info9 = 0;
  uint16_t HwVer = 0;
  int32_t SerialNo = 0;
  uint16_t SwVer = 0;
  uint32_t Info18 = 0;
  uint32_t Info22 = 0;
  uint16_t Info26 = 0;
  uint32_t Info28 = 0;
  uint32_t Info32 = 0;
  uint32_t Info36 = 0;
  uint32_t Info40 = 0;
  uint16_t Info44 = 0;
  uint16_t Info46 = 0;
  uint8_t Info48 = 0;
  std::array<char, 32> InfoText{};
  bool operator==(const TDeviceInfo&) const = default;
};

// One row of the device-type table.
struct tSensorType {
  int32_t Id = 0;
  int32_t Ty = 0;
  int32_t STy = 0;
  int32_t FW = 0;
  int32_t Tag = 0;
  int32_t Flags = 0;
  int32_t ACP = 0;
  int32_t PSize = 0;
  int32_t ACB = 0;
  int32_t ACBE = 0;
  int32_t ACA = 0;
  int32_t ACAE = 0;
  std::string TextTy;
  std::string TextV;
  bool operator==(const tSensorType&) const = default;
};

}  // namespace quentaris
