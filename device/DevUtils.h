// Device protocol core: frames and transactions, identification, the device-type table and version texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "DevContext.h"
#include "DevTypes.h"
#include "SubRoutUnit.h"

namespace quentaris {

// ---- Frames and transactions ----
void ConfigurePort(TContext& ctx);
// Checksum of the frame now in TxBuf (length from TxBuf bytes 1 and 2); not stored.
uint8_t FrameChecksum(const TContext& ctx);
int32_t TransmitBytes(TContext& ctx, int32_t n);
int32_t ReceiveBytes(TContext& ctx, int32_t n);
uint8_t StatusMask(const TContext& ctx);
bool SendCommand(TContext& ctx, int32_t address, int32_t command, int32_t frameLength, int32_t replyLength);

// ---- Identification ----
bool IdentifyDevice(TContext& ctx, TDeviceData& data);
// The same on the port the link has open (data.Idx is not used); the port stays open, so what follows is
// sent to the device that just answered.
bool IdentifyOpenDevice(TContext& ctx, TDeviceData& data);
void FormatDeviceTexts(TContext& ctx, std::string& hw, std::string& sw, std::string& sns);
bool DetectMobile(TContext& ctx, const std::string& sw);
void ReadIOutCal(TContext& ctx);
bool ProbeAuxController(TContext& ctx, int32_t index);
void ResetDeviceInfo(TContext& ctx);

// ---- Device-type table ----
extern const std::array<tSensorType, 20> SensorTypes;
void SelectSensorType(TContext& ctx, int32_t row);

// ---- Version texts ----
int32_t CompareVersions(std::u16string_view a, std::u16string_view b);
std::u16string NormalizeVersion(std::u16string_view text);
std::u16string DisplayVersion(std::u16string_view text);
// Slot for a selected device's software against the update version: 23 same, 24 device newer, 25 older.
int32_t FirmwareStatusSlotFor(std::string_view deviceSw, std::u16string_view verUpdate);

// ---- Text helpers ----
// Slot Ix in the context's current language.
std::u16string CapL(const TContext& ctx, int Ix);
// 8-bit device texts are UTF-8 on Linux; interface texts are UTF-16.
std::u16string Widen(std::string_view text);
std::string Narrow(std::u16string_view text);

}  // namespace quentaris
