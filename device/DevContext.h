// The one context that holds what the device core keeps process-wide: link, buffers, identification state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DevTypes.h"
#include "UiHost.h"
#include "UsbLink.h"

namespace quentaris {

constexpr uint16_t LangGerman = 1031;
constexpr uint16_t LangEnglish = 1033;
constexpr uint16_t LangFrench = 1036;

// Looks up an embedded resource by name and type ("FW_32", "HEX"); empty when there is none.
using ResourceLookup = std::function<std::optional<std::span<const uint8_t>>(std::string_view name,
                                                                               std::string_view type)>;

// Where the last programming step failed: the command whose answer was missing or wrong, and the first
// address of the block or page concerned (-1 when the step has none). Only for messages a technician can act
// on; callers still decide by the result codes.
struct TFailurePoint {
  int32_t Command = -1;
  int32_t Address = -1;
  int32_t Length = 0;
  bool operator==(const TFailurePoint&) const = default;
};

// Created once by the program (tests make fresh ones). Only one thread uses it at a time: the scan,
// the update, or the reconnection watch while the update waits; the hand-over between them is what
// orders the accesses.
struct TContext {
  TContext();

  // Link and its settings, fixed for the run.
  UsbLink Link;
  bool EchoOn = false;
  int32_t StatusMaskOn = 0;
  int32_t DeviceAddress = 1;

  // Interface language; read by the scanning threads while the window may change it.
  std::atomic<uint16_t> LanguageId{LangGerman};

  // Identification state.
  TDeviceInfo DeviceInfo;
  TIOutCal LastIOutCal{};
  tSensorType CurSensorType;

  // Image buffers, indexed by the address within their memory type.
  std::vector<uint8_t> LoadBuf;
  std::vector<uint8_t> ImageBuf;
  std::vector<uint8_t> Type2Buf;
  std::vector<uint8_t> Type3Buf;
  std::vector<uint8_t> Type4Buf;
  std::string FwTempPath;
  // A folder LoadFirmware made for its one load because the usual one could not be used safely; removed
  // with the file. Empty otherwise.
  std::string FwTempOwnFolder;

  // Programming sequences.
  int32_t ProgFirst = 0;
  int32_t ProgLast = 0;
  uint8_t ReadBackKind = 0;
  TFailurePoint LastFailure;

  // The window (or its headless stand-in) and the embedded resources.
  IUiHost* Ui = nullptr;
  ResourceLookup FindResource;
};

}  // namespace quentaris
