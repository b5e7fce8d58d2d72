// A window on a simulated bus for end-to-end tests: message boxes answered and recorded, ports traced.
#pragma once

#include <QMessageBox>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DevContext.h"
#include "QtUiHost.h"
#include "Resources.h"
#include "SimBus.h"
#include "UpdateRun.h"
#include "UFrmMain.h"

namespace quentaris::test {

// Answers the window's message boxes without a modal loop and remembers what they showed.
class TestWindow : public TFrmMain {
 public:
  using TFrmMain::TFrmMain;

  struct TBox {
    QString Text;
    QString Title;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    bool DefaultYes = false;
    // The window at the moment the box was up.
    bool Locked = false;
    bool BarShown = false;
    int BarValue = -1;
  };
  std::vector<TBox> Questions;
  std::vector<TBox> Messages;
  bool AnswerYes = true;
  // Runs while the question is up: the scan has ended and nothing of the update has happened yet.
  std::function<void()> OnQuestion;

 protected:
  bool AskYesNo(const QString& text, const QString& title, bool defaultYes) override {
    Questions.push_back(Snapshot(text, title, QMessageBox::Question, defaultYes));
    if (OnQuestion) OnQuestion();
    return AnswerYes;
  }
  void ShowMessage(const QString& text, QMessageBox::Icon icon, const QString& title) override {
    Messages.push_back(Snapshot(text, title, icon, false));
  }

 private:
  TBox Snapshot(const QString& text, const QString& title, QMessageBox::Icon icon, bool defaultYes) const {
    return TBox{text, title, icon, defaultYes, !ControlsEnabled(), !PBR->isHidden(), PBR->value()};
  }
};

// Counts the ports opened in the window's thread, how many of those it closed itself and how many another
// thread closed by opening a device over them (the link keeps one port). A port the update left open would
// be closed that way by the next scanning thread, which hides the leak from the bus; the one legitimate case
// is the watch after the auxiliary controller, which identifies over the port the probe opened.
class TracingBackend : public ILinkBackend {
 public:
  explicit TracingBackend(std::shared_ptr<ILinkBackend> inner)
      : m_Inner(std::move(inner)), m_Window(std::this_thread::get_id()) {}

  FtStatus DeviceCount(uint32_t& count) override { return m_Inner->DeviceCount(count); }
  FtStatus SerialByIndex(uint32_t index, std::string& serial) override {
    return m_Inner->SerialByIndex(index, serial);
  }
  FtStatus DescriptionByIndex(uint32_t index, std::string& description) override {
    return m_Inner->DescriptionByIndex(index, description);
  }
  FtStatus Open(uint32_t index, std::unique_ptr<ILinkPort>& port) override {
    std::unique_ptr<ILinkPort> inner;
    const FtStatus st = m_Inner->Open(index, inner);
    if (st == FT_OK && inner) {
      const bool byWindow = std::this_thread::get_id() == m_Window;
      if (byWindow) ++WindowOpened;
      port = std::make_unique<Port>(std::move(inner), byWindow ? this : nullptr);
    }
    return st;
  }

  std::atomic<int> WindowOpened{0};
  std::atomic<int> WindowClosed{0};
  std::atomic<int> TakenOver{0};

 private:
  class Port : public ILinkPort {
   public:
    Port(std::unique_ptr<ILinkPort> inner, TracingBackend* owner) : m_In(std::move(inner)), m_Owner(owner) {}
    FtStatus Close() override {
      if (m_Owner != nullptr) {
        ++(std::this_thread::get_id() == m_Owner->m_Window ? m_Owner->WindowClosed : m_Owner->TakenOver);
      }
      m_Owner = nullptr;
      return m_In->Close();
    }
    FtStatus PurgeRx() override { return m_In->PurgeRx(); }
    FtStatus SetBaudRate(uint32_t baud) override { return m_In->SetBaudRate(baud); }
    FtStatus SetDataCharacteristics(uint8_t w, uint8_t s, uint8_t p) override {
      return m_In->SetDataCharacteristics(w, s, p);
    }
    FtStatus SetFlowControl(uint16_t mode, uint8_t xon, uint8_t xoff) override {
      return m_In->SetFlowControl(mode, xon, xoff);
    }
    FtStatus SetTimeouts(uint32_t readMs, uint32_t writeMs) override {
      return m_In->SetTimeouts(readMs, writeMs);
    }
    FtStatus ClrDtr() override { return m_In->ClrDtr(); }
    FtStatus ClrRts() override { return m_In->ClrRts(); }
    FtStatus SetLatencyTimer(uint8_t ms) override { return m_In->SetLatencyTimer(ms); }
    FtStatus Write(const uint8_t* data, uint32_t n, uint32_t& written) override {
      return m_In->Write(data, n, written);
    }
    FtStatus Read(uint8_t* data, uint32_t n, uint32_t& got) override { return m_In->Read(data, n, got); }

   private:
    std::unique_ptr<ILinkPort> m_In;
    TracingBackend* m_Owner;
  };

  std::shared_ptr<ILinkBackend> m_Inner;
  const std::thread::id m_Window;
};

// The demo device with a short restart, so each wait for it costs little.
inline sim::SimModel QuickModel(const std::string& usbSerial = "QT000001", int32_t serialNo = 100001) {
  sim::SimModel m;
  m.UsbSerial = usbSerial;
  m.SerialNo = serialNo;
  m.RestartTime = std::chrono::milliseconds(300);
  return m;
}

// Thrown by a resource lookup to stand for a fault nobody expects.
struct TResourceFault {};

// Holds the scanning thread in its sleep between passes while Held is set, so a test can change the bus and
// know that the next pass sees the change whole.
struct ScanGate {
  std::atomic<bool> Held{true};
  std::atomic<bool> Sleeping{false};

  TClockSleep Clock() {
    return TClockSleep{{}, [this](std::chrono::milliseconds d) {
                         Sleeping = true;
                         while (Held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         Sleeping = false;
                         std::this_thread::sleep_for(d);
                       }};
  }
};

class Rig {
 public:
  explicit Rig(const std::vector<sim::SimModel>& models = {QuickModel()},
               const std::function<void(TFrmMainOptions&)>& tune = {}) {
    qputenv("TEMP", Temp.path().toLocal8Bit());
    for (const sim::SimModel& m : models) Devices.push_back(Bus->Plug(m));
    Tracer = std::make_shared<TracingBackend>(Bus);
    ctx.Link.SetBackend(Tracer);
    ctx.LanguageId = LangEnglish;
    ctx.FindResource = [this](std::string_view name, std::string_view type) {
      if (ThrowFor == name) throw TResourceFault{};
      if (MissingFor == name) return std::optional<std::span<const uint8_t>>();
      return FindEmbeddedResource(name, type);
    };
    TFrmMainOptions options;
    options.BuildStrings = std::vector<std::u16string>{u"M", u"V2.81"};
    options.WatchClock = FastWatchClock();
    if (tune) tune(options);
    Window = std::make_unique<TestWindow>(ctx, options);
  }
  ~Rig() { Shutdown(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Closes the window and waits for its threads: afterwards nothing uses the link any more.
  bool Shutdown() {
    if (!Window) return true;
    const TThreadHandle scan = Window->ScanThread();
    const TThreadHandle watch = Window->ReconnectWatchThread();
    Window.reset();
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    return scan.WaitFor(guard) && watch.WaitFor(guard);
  }

  // Lets the window's event loop run until pred holds; false after the guard (not a measurement).
  static bool WaitFor(const std::function<bool()>& pred, int guardMs = 30000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
      if (t.elapsed() > guardMs) return false;
      QTest::qWait(5);
    }
    return true;
  }

  bool WaitListed(int count) {
    return WaitFor([&] { return Window->CMB_Select->count() == count && !Window->DevLstUpd; });
  }

  // Presses Update and lets the run take its course until the window is back to scanning.
  bool RunUpdateByClick() {
    Window->BTN_UpdClick();
    return WaitFor([&] { return Window->IsScanning() && Window->ControlsEnabled(); });
  }

  // After Shutdown: every port the window's thread opened was closed by it, but for takenOver of them.
  [[nodiscard]] bool WindowClosedItsPorts(int takenOver = 0) const {
    return Tracer->TakenOver.load() == takenOver &&
           Tracer->WindowClosed.load() + takenOver == Tracer->WindowOpened.load();
  }

  QTemporaryDir Temp;
  std::shared_ptr<sim::SimBus> Bus = std::make_shared<sim::SimBus>();
  std::vector<std::shared_ptr<sim::SimDevice>> Devices;
  std::shared_ptr<TracingBackend> Tracer;
  std::string ThrowFor;
  std::string MissingFor;
  TContext ctx;
  std::unique_ptr<TestWindow> Window;
};

}  // namespace quentaris::test
