// The --events stream: one JSON object per line on standard output as a run goes (docs/cli.md has the
// schema).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "CliCommon.h"
#include "UiHost.h"
#include "UpdateResult.h"

namespace quentaris::cli {

// How an event names its device: the USB serial number always, the device serial number once known.
struct TDeviceIds {
  std::string UsbSerial;
  std::string Description;
  std::string DeviceSerial;  // empty: not identified (yet); written as null
  std::string Port;          // USB port path; empty when the link does not know it (null)
};
TDeviceIds IdsOf(const TListedDevice& d);

// "writing-main"
const char* StageName(TUpdateStage stage);

class TOutputQueue;

// Each line is written whole and flushed at once, whichever thread reports; a reader sees complete lines.
// With a queue behind the stream, lines are put there: progress and stage lines are dropped while the reader
// lags (the summary counts them), the others always wait their turn.
class TEventWriter {
 public:
  explicit TEventWriter(std::ostream& out, TOutputQueue* queue = nullptr,
                        std::function<std::chrono::system_clock::time_point()> now = {});

  void Arrived(const TDeviceIds& d);
  void Left(const TDeviceIds& d);
  void Stage(const TDeviceIds& d, TUpdateStage stage, int percent);
  // Written only when the whole percent changed since the device's last progress event.
  void Progress(const TDeviceIds& d, TUpdateStage stage, int percent);
  void Outcome(const TDeviceResult& r, const TCarried& carried);
  // An outcome whose document the command made (verify's and read's), for the device with that USB serial.
  void Outcome(const std::string& usbSerial, const nlohmann::json& document);
  // counts: outcome -> number of devices. extra: more fields of the summary.
  void Summary(const std::map<std::string, int>& counts, int exitCode,
               const nlohmann::json& extra = nlohmann::json::object());
  // Progress and stage lines dropped so far because the reader lagged.
  [[nodiscard]] std::size_t Dropped() const;

 private:
  void Write(const std::string& event, const nlohmann::json& fields, bool droppable = false);
  static nlohmann::json Device(const TDeviceIds& d);

  std::mutex m_Mutex;
  std::ostream& m_Out;
  TOutputQueue* m_Queue;
  std::function<std::chrono::system_clock::time_point()> m_Now;
  std::map<std::string, int> m_LastPercent;  // by USB serial number
};

// "2026-12-15T07:14:24.123Z"
std::string UtcMillis(std::chrono::system_clock::time_point t);

}  // namespace quentaris::cli
