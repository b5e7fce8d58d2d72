// Soak of the scanning thread: a bus that changes under it pass after pass, and the list it publishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimBus.h"
#include "TrdScanIdent.h"
#include "WindowThread.h"

namespace quentaris {
namespace {

using sim::SimFaults;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 0);
}

// What a device does when it is asked who it is; only the first two let it be listed.
enum class Ident : uint8_t {
  Answers,
  LateWithinTimeout,
  Silent,
  Short,
  WrongStatus,
  WrongEcho,
  LatePastTimeout,
  Count
};

SimFaults IdentFaults(Ident ident, std::mt19937_64& rng) {
  SimFaults f;
  switch (ident) {
    case Ident::Answers:
      break;
    case Ident::LateWithinTimeout:
      f.ReplyDelay = std::chrono::milliseconds(300);
      break;
    case Ident::Silent:
      f.SilentCommands = {37};
      break;
    case Ident::Short:
      f.ShortReply = static_cast<int>(rng() % 84) + 1;
      break;
    case Ident::WrongStatus:
      f.CorruptStatus = true;
      break;
    case Ident::WrongEcho:
      f.WrongEcho = true;
      break;
    case Ident::LatePastTimeout:
      f.ReplyDelay = std::chrono::milliseconds(2500);
      break;
    case Ident::Count:
      break;
  }
  return f;
}

// The bus as the test made it, in the driver's order: the published list must match it after a quiet pass.
struct Entry {
  std::shared_ptr<sim::SimDevice> Device;  // null: another maker's product
  std::string Serial;
  int32_t SerialNo = 0;
  Ident Identifies = Ident::Answers;
};

struct Listed {
  int32_t Idx;
  std::string SN;
  std::string SNS;
  bool operator==(const Listed&) const = default;
};

std::string Text(const std::vector<Listed>& list) {
  std::ostringstream s;
  for (const Listed& l : list) s << " [" << l.Idx << " " << l.SN << " " << l.SNS << "]";
  return list.empty() ? " (none)" : s.str();
}

class ScanSoak {
 public:
  explicit ScanSoak(uint64_t seed) : m_Rng(seed) {
    m_Ctx.Link.SetBackend(m_Bus);
    m_Ctx.Link.ReportSwitch = false;
    for (int i = 0; i < 3; ++i) Plug();
  }

  // Changes the bus in one of the ways a user or a device can, while the thread may be in a pass.
  void Mutate() {
    const uint64_t what = m_Rng() % 10;
    if (what < 3 && m_Entries.size() < 6) {
      Plug();
    } else if (what < 6 && !m_Entries.empty()) {
      const std::size_t i = m_Rng() % m_Entries.size();
      if (m_Entries[i].Device) {
        m_Bus->Unplug(m_Entries[i].Device);
        m_Entries.erase(m_Entries.begin() + static_cast<std::ptrdiff_t>(i));
      }
    } else if (what < 7) {
      m_Bus->Reverse();
      std::reverse(m_Entries.begin(), m_Entries.end());
    } else if (what < 8 && m_Foreign < 2) {
      const std::string serial = "FT" + std::to_string(++m_Serial);
      m_Bus->PlugForeign("FT232R USB UART", serial);
      m_Entries.push_back(Entry{nullptr, serial, 0, Ident::Answers});
      ++m_Foreign;
    } else if (!m_Entries.empty()) {
      Entry& e = m_Entries[m_Rng() % m_Entries.size()];
      if (e.Device) {
        e.Identifies = static_cast<Ident>(m_Rng() % static_cast<uint64_t>(Ident::Count));
        e.Device->SetFaults(IdentFaults(e.Identifies, m_Rng));
      }
    }
    // Counted only once the change is complete: a pass that began after this saw all of it.
    ++m_Mutations;
  }

  [[nodiscard]] std::vector<Listed> Present() const {
    std::vector<Listed> out;
    for (std::size_t i = 0; i < m_Entries.size(); ++i) {
      const Entry& e = m_Entries[i];
      if (e.Device && (e.Identifies == Ident::Answers || e.Identifies == Ident::LateWithinTimeout)) {
        out.push_back(Listed{static_cast<int32_t>(i), e.Serial, std::to_string(e.SerialNo)});
      }
    }
    return out;
  }

  std::mt19937_64& Rng() { return m_Rng; }
  TContext& Ctx() { return m_Ctx; }
  std::atomic<uint64_t>& Mutations() { return m_Mutations; }
  // The frame logs are the simulator's, not the program's: emptied now and then so they do not pile up.
  void ForgetFrames() {
    for (const auto& d : m_Bus->Devices()) d->ClearFrameLog();
  }

 private:
  void Plug() {
    sim::SimModel m;
    m.UsbSerial = "QT" + std::to_string(++m_Serial);
    m.SerialNo = 200000 + m_Serial;
    m_Entries.push_back(Entry{m_Bus->Plug(m), m.UsbSerial, m.SerialNo, Ident::Answers});
  }

  std::mt19937_64 m_Rng;
  std::shared_ptr<sim::SimBus> m_Bus = std::make_shared<sim::SimBus>();
  TContext m_Ctx;
  std::vector<Entry> m_Entries;
  int m_Serial = 0;
  int m_Foreign = 0;
  std::atomic<uint64_t> m_Mutations{0};
};

TEST(ScanSoakTest, PublishedListEqualsTheDevicesPresentAfterEveryQuietPass) {
  const uint64_t passes = EnvNumber("QUENTARIS_SOAK_PASSES", 20000);
  const uint64_t seed = EnvNumber("QUENTARIS_SOAK_SEED", 20260611);
  ScanSoak soak(seed);
  auto queue = std::make_shared<TWindowQueue>();

  // Set by the scanning thread as it leaves its sleep, read in the publication that ends the pass.
  std::atomic<uint64_t> passBegan{0};
  uint64_t published = 0;
  uint64_t quiet = 0;
  int mismatches = 0;
  auto thread = TTrdScanIdent::Create(
      true, soak.Ctx(), queue,
      [&](const std::vector<TDeviceData>& scan) {
        ++published;
        if (passBegan.load() != soak.Mutations().load()) return;  // the bus changed during the pass
        ++quiet;
        std::vector<Listed> got;
        for (const TDeviceData& d : scan) got.push_back(Listed{d.Idx, d.SN, d.SNS});
        const std::vector<Listed> want = soak.Present();
        if (got != want && ++mismatches <= 10) {
          ADD_FAILURE() << "pass " << published << " (seed " << seed << "): published" << Text(got)
                        << ", present" << Text(want);
        }
      },
      TClockSleep{{}, [&](std::chrono::milliseconds /*cycle*/) { passBegan = soak.Mutations().load(); }});
  const TThreadHandle handle = thread->Handle();
  thread->Start();
  thread.reset();

  const auto guard = std::chrono::seconds(60);  // a hang guard, not a measurement
  auto lastProgress = std::chrono::steady_clock::now();
  while (published < passes && mismatches <= 10) {
    const uint64_t before = published;
    queue->WaitAndProcess(std::chrono::steady_clock::now() + std::chrono::milliseconds(50), 1);
    if (published == before) {
      ASSERT_LT(std::chrono::steady_clock::now() - lastProgress, guard) << "no publication for a minute";
      continue;
    }
    lastProgress = std::chrono::steady_clock::now();
    // The thread is on its next pass now; about every other pass the bus changes under it, at once or a
    // little later, so that changes land before, during and after the pass's own calls.
    if (soak.Rng()() % 2 == 0) {
      for (uint64_t spin = soak.Rng()() % 300; spin > 0; --spin) std::this_thread::yield();
      const uint64_t changes = 1 + soak.Rng()() % 3;
      for (uint64_t i = 0; i < changes; ++i) soak.Mutate();
    }
    if (published % 1000 == 0) soak.ForgetFrames();
  }

  handle.Terminate();
  while (!handle.Finished()) {
    queue->WaitAndProcess(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  }
  queue->Close();
  std::printf("%llu passes, %llu quiet, %llu bus changes, seed %llu\n",
              static_cast<unsigned long long>(published), static_cast<unsigned long long>(quiet),
              static_cast<unsigned long long>(soak.Mutations().load()),
              static_cast<unsigned long long>(seed));
  EXPECT_EQ(mismatches, 0);
  // The check above must have had work to do.
  EXPECT_GE(published, passes);
  EXPECT_GT(quiet, published / 4);
}

}  // namespace
}  // namespace quentaris
