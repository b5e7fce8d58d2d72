// The --events lines: the device's identifiers and the time on every event, one complete line per write.
#include "EventWriter.h"

#include <cstdio>
#include <ctime>

#include "OutputJson.h"
#include "OutputQueue.h"

namespace quentaris::cli {

using nlohmann::json;

// Turns what a run reports into JSON lines. The event methods take m_Mutex, gather their fields
// and hand them to Write, which adds the event name and the time and sends the line to the queue
// if there is one, otherwise to the stream. m_LastPercent holds back progress lines that repeat a
// device's percent; arrival, departure and outcome clear its entry. Only stage and progress lines
// are marked droppable.
std::string UtcMillis(std::chrono::system_clock::time_point t) {
  // Seconds and milliseconds come from one count, so they cannot disagree: 1123 ms gives
  // 1970-01-01T00:00:01.123Z.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s.%03dZ", date, static_cast<int>(ms % 1000));
  return buf;
}

// An unidentified device gets an empty serial whatever Data.SNS holds, and Device then writes
// null.
TDeviceIds IdsOf(const TListedDevice& d) {
  return TDeviceIds{d.Data.SN, d.Data.Name, d.Identified ? d.Data.SNS : std::string(), d.Entry.PortPath};
}

const char* StageName(TUpdateStage stage) {
  switch (stage) {
    case TUpdateStage::Preparing:
      return "loading-image";
    case TUpdateStage::Identifying:
      return "identifying";
    case TUpdateStage::WritingMain:
      return "writing-main";
    case TUpdateStage::VerifyingMain:
      return "verifying-main";
    case TUpdateStage::WaitingMain:
      return "waiting-restart-main";
    case TUpdateStage::ProbingAux:
      return "probing-aux";
    case TUpdateStage::ErasingAux:
      return "erasing-aux";
    case TUpdateStage::WritingAux:
      return "writing-aux";
    case TUpdateStage::VerifyingAux:
      return "verifying-aux";
    case TUpdateStage::WaitingAux:
      return "waiting-restart-aux";
    case TUpdateStage::ReadingMain:
      return "reading-main";
    case TUpdateStage::ReadingAux:
      return "reading-aux";
  }
  return "unknown";
}

TEventWriter::TEventWriter(std::ostream& out, TOutputQueue* queue,
                           std::function<std::chrono::system_clock::time_point()> now)
    : m_Out(out), m_Queue(queue), m_Now(std::move(now)) {}

json TEventWriter::Device(const TDeviceIds& d) {
  return json{{"usb_serial", d.UsbSerial},
              {"description", d.Description},
              {"device_serial", d.DeviceSerial.empty() ? json(nullptr) : json(d.DeviceSerial)},
              {"usb_port", d.Port.empty() ? json(nullptr) : json(d.Port)}};
}

// Takes no lock, so callers must hold m_Mutex. The fields are merged last: a key named event or
// time among them would replace the one set here.
void TEventWriter::Write(const std::string& event, const json& fields, bool droppable) {
  const auto now = m_Now ? m_Now() : std::chrono::system_clock::now();
  json line = {{"event", event}, {"time", UtcMillis(now)}};
  line.update(fields);
  std::string text = Dump(line, false) + "\n";
  if (m_Queue != nullptr) {
    // Whatever the stream holds goes first, so the lines keep their order.
    m_Out.flush();
    m_Queue->Put(std::move(text), droppable);
    return;
  }
  m_Out << text;
  m_Out.flush();
}

// Must not lock m_Mutex: Summary calls this while holding it, and a std::mutex cannot be locked
// twice by one thread.
std::size_t TEventWriter::Dropped() const { return m_Queue != nullptr ? m_Queue->Dropped() : 0; }

void TEventWriter::Arrived(const TDeviceIds& d) {
  std::lock_guard lock(m_Mutex);
  m_LastPercent.erase(d.UsbSerial);
  Write("arrived", Device(d));
}

void TEventWriter::Left(const TDeviceIds& d) {
  std::lock_guard lock(m_Mutex);
  m_LastPercent.erase(d.UsbSerial);
  Write("left", Device(d));
}

void TEventWriter::Stage(const TDeviceIds& d, TUpdateStage stage, int percent) {
  std::lock_guard lock(m_Mutex);
  json fields = Device(d);
  fields["stage"] = StageName(stage);
  fields["percent"] = percent;
  Write("stage", fields, true);
}

void TEventWriter::Progress(const TDeviceIds& d, TUpdateStage stage, int percent) {
  std::lock_guard lock(m_Mutex);
  const auto it = m_LastPercent.find(d.UsbSerial);
  // Reports of 41, 41 and 42 give two lines. The stage is not compared, so a new stage that starts
  // at the percent last written stays silent until it changes.
  if (it != m_LastPercent.end() && it->second == percent) return;
  m_LastPercent[d.UsbSerial] = percent;
  json fields = Device(d);
  fields["stage"] = StageName(stage);
  fields["percent"] = percent;
  Write("progress", fields, true);
}

void TEventWriter::Outcome(const TDeviceResult& r, const TCarried& carried) {
  std::lock_guard lock(m_Mutex);
  m_LastPercent.erase(r.Device.Data.SN);
  Write("outcome", ResultJson(r, carried));
}

void TEventWriter::Outcome(const std::string& usbSerial, const json& document) {
  std::lock_guard lock(m_Mutex);
  m_LastPercent.erase(usbSerial);
  Write("outcome", document);
}

void TEventWriter::Summary(const std::map<std::string, int>& counts, int exitCode, const json& extra) {
  std::lock_guard lock(m_Mutex);
  // Starting from an object makes empty counts print as {} and not as null.
  json c = json::object();
  for (const auto& [outcome, n] : counts) c[outcome] = n;
  json fields{{"counts", c}, {"exit_code", exitCode}, {"dropped_events", Dropped()}};
  // Fields in extra replace those of the same name above.
  fields.update(extra);
  Write("summary", fields);
}

}  // namespace quentaris::cli
