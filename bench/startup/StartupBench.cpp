// Start-up time from launch to a visible window: a bare Qt window and the program take turns on one X server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

volatile std::sig_atomic_t g_Stop = 0;

void OnStopSignal(int /*signal*/) { g_Stop = 1; }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void SleepFor(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR && g_Stop == 0) {
  }
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

struct Options {
  int Runs = 12;
  double TimeoutS = 20;
  double PauseMs = 100;
  bool Paint = true;
  bool ShowOutput = false;
  std::vector<std::string> Bare;
  std::vector<std::string> Program;
};

void Usage(FILE* to) {
  std::fputs(
      "usage: quentaris_startup_bench [--runs N] [--timeout SECONDS] [--pause MS] [--no-paint] "
      "[--show-output]\n"
      "                               -- BARE_COMMAND [ARG...] -- PROGRAM_COMMAND [ARG...]\n"
      "Starts the bare command and the program in turn on the X server of $DISPLAY, N times each (12 unless\n"
      "told) after one unmeasured pair, and prints the time from launch to each one's first mapped "
      "top-level\n"
      "window and to its first paint, their median, mean, min and max, and the ratios program/bare.\n"
      "Both get QUENTARIS_INSTANCE_TAG (unique to this bench) and XDG_STATE_HOME (a temporary folder).\n",
      to);
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--runs" && hasValue) {
      o.Runs = std::atoi(argv[++i]);
    } else if (a == "--timeout" && hasValue) {
      o.TimeoutS = std::atof(argv[++i]);
    } else if (a == "--pause" && hasValue) {
      o.PauseMs = std::atof(argv[++i]);
    } else if (a == "--no-paint") {
      o.Paint = false;
    } else if (a == "--show-output") {
      o.ShowOutput = true;
    } else if (a == "--help" || a == "-h") {
      Usage(stdout);
      std::exit(0);
    } else {
      return std::nullopt;
    }
  }
  if (i >= argc) return std::nullopt;
  for (++i; i < argc && std::strcmp(argv[i], "--") != 0; ++i) o.Bare.emplace_back(argv[i]);
  if (i >= argc) return std::nullopt;
  for (++i; i < argc; ++i) o.Program.emplace_back(argv[i]);
  if (o.Runs < 1 || o.TimeoutS <= 0 || o.PauseMs < 0 || o.Bare.empty() || o.Program.empty())
    return std::nullopt;
  return o;
}

// The X server as the bench sees it: top-level windows appearing and going, and single pixels of them.
class XWatch {
 public:
  XWatch() = default;
  XWatch(const XWatch&) = delete;
  XWatch& operator=(const XWatch&) = delete;
  ~XWatch() {
    if (m_C != nullptr) xcb_disconnect(m_C);
  }

  bool Connect(std::string& error) {
    int screenNo = 0;
    m_C = xcb_connect(nullptr, &screenNo);
    if (xcb_connection_has_error(m_C) != 0) {
      error = "cannot connect to the X server (DISPLAY)";
      return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_C));
    for (int i = 0; i < screenNo && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
      error = "the X server has no such screen";
      return false;
    }
    m_Root = it.data->root;
    m_Width = it.data->width_in_pixels;
    m_Height = it.data->height_in_pixels;
    // Substructure events of the root tell of every top-level window: on a server without a window manager
    // the program's own window is a child of the root.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    const xcb_void_cookie_t cookie =
        xcb_change_window_attributes_checked(m_C, m_Root, XCB_CW_EVENT_MASK, &mask);
    if (XcbPtr<xcb_generic_error_t> err{xcb_request_check(m_C, cookie)}) {
      error = "cannot watch the root window";
      return false;
    }
    const char* name = "_NET_WM_PID";
    XcbPtr<xcb_intern_atom_reply_t> atom{xcb_intern_atom_reply(
        m_C, xcb_intern_atom(m_C, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr)};
    if (atom) m_PidAtom = atom->atom;
    // A child must not inherit the bench's connection.
    const int fd = xcb_get_file_descriptor(m_C);
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    return true;
  }

  struct Event {
    XcbPtr<xcb_generic_event_t> E;
    Clock::time_point At;
    uint8_t Type() const { return static_cast<uint8_t>(E->response_type & 0x7f); }
  };

  // The next event, stamped when it was read; none when `until` passed first.
  std::optional<Event> Next(Clock::time_point until) {
    for (;;) {
      if (xcb_generic_event_t* e = xcb_poll_for_event(m_C))
        return Event{XcbPtr<xcb_generic_event_t>(e), Clock::now()};
      if (xcb_connection_has_error(m_C) != 0 || g_Stop != 0) return std::nullopt;
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return std::nullopt;
      pollfd p{xcb_get_file_descriptor(m_C), POLLIN, 0};
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1000)));
    }
  }

  void Drain() {
    while (XcbPtr<xcb_generic_event_t> e{xcb_poll_for_event(m_C)}) {
    }
  }

  bool Broken() const { return xcb_connection_has_error(m_C) != 0; }
  xcb_window_t Root() const { return m_Root; }

  // 0 when the window carries no _NET_WM_PID.
  uint32_t WindowPid(xcb_window_t w) {
    if (m_PidAtom == XCB_ATOM_NONE) return 0;
    XcbPtr<xcb_get_property_reply_t> r{xcb_get_property_reply(
        m_C, xcb_get_property(m_C, 0, w, m_PidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr)};
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return 0;
    uint32_t pid = 0;
    std::memcpy(&pid, xcb_get_property_value(r.get()), sizeof(pid));
    return pid;
  }

  std::optional<std::pair<int16_t, int16_t>> Centre(xcb_window_t w) {
    XcbPtr<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(m_C, xcb_get_geometry(m_C, w), nullptr)};
    if (!g) return std::nullopt;
    return std::make_pair(static_cast<int16_t>(g->width / 2), static_cast<int16_t>(g->height / 2));
  }

  // The colour of one pixel of a drawable, as red, green and blue; none once the drawable is gone.
  std::optional<uint32_t> Pixel(xcb_drawable_t d, int16_t x, int16_t y) {
    XcbPtr<xcb_get_image_reply_t> r{
        xcb_get_image_reply(m_C, xcb_get_image(m_C, XCB_IMAGE_FORMAT_Z_PIXMAP, d, x, y, 1, 1, ~0U), nullptr)};
    if (!r || xcb_get_image_data_length(r.get()) < 3) return std::nullopt;
    // A 32-bit window's alpha byte is no paint of its own; only the colour counts.
    const uint8_t* data = xcb_get_image_data(r.get());
    return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8U |
           static_cast<uint32_t>(data[2]) << 16U;
  }

  // The root's colour when it is one colour everywhere: a window drawn with no background shows it until
  // its program paints.
  std::optional<uint32_t> UniformRootColour() {
    std::optional<uint32_t> colour;
    for (int ix = 0; ix < 5; ++ix) {
      for (int iy = 0; iy < 5; ++iy) {
        const auto x = static_cast<int16_t>(m_Width * ix / 5 + 1);
        const auto y = static_cast<int16_t>(m_Height * iy / 5 + 1);
        const auto p = Pixel(m_Root, x, y);
        if (!p || (colour && *colour != *p)) return std::nullopt;
        colour = p;
      }
    }
    return colour;
  }

 private:
  xcb_connection_t* m_C = nullptr;
  xcb_window_t m_Root = XCB_WINDOW_NONE;
  uint16_t m_Width = 0;
  uint16_t m_Height = 0;
  xcb_atom_t m_PidAtom = XCB_ATOM_NONE;
};

struct RunResult {
  bool Ok = false;
  double MapMs = 0;
  std::optional<double> PaintMs;
  double CpuMs = 0;  // the child's user and system time over its whole life
  // False when the window carried no _NET_WM_PID: it was then taken as the first one mapped after launch.
  bool PidMatched = false;
  std::string Problem;
};

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

pid_t Launch(const std::vector<std::string>& command, bool showOutput) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Kept for the one message an exec failure writes, since the child's own output may be silenced.
  const int errFd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    if (!showOutput) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
      }
    }
    ::execvp(argv[0], argv.data());
    const std::string msg =
        "quentaris_startup_bench: cannot start " + command[0] + ": " + std::strerror(errno) + "\n";
    if (errFd >= 0 && ::write(errFd, msg.data(), msg.size()) < 0) {
    }
    ::_exit(127);
  }
  if (errFd >= 0) ::close(errFd);
  return pid;
}

// Asks the child to end, forces it after a grace period, and reaps it; its CPU time in ms.
double EndChild(pid_t pid, bool& killed) {
  ::kill(pid, SIGTERM);
  const auto grace = Clock::now() + 3s;
  int st = 0;
  rusage ru{};
  pid_t got = 0;
  while ((got = ::wait4(pid, &st, WNOHANG, &ru)) == 0 && Clock::now() < grace) SleepFor(2ms);
  if (got == 0) {
    ::kill(pid, SIGKILL);
    while (::wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
    }
  }
  killed = got == 0 || (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  const auto tv = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

RunResult RunOnce(XWatch& x, const std::vector<std::string>& command, const Options& opt,
                  std::optional<uint32_t> background) {
  RunResult res;
  x.Drain();
  // The clock starts before fork: the fork and exec are part of what a user waits for.
  const Clock::time_point t0 = Clock::now();
  const pid_t pid = Launch(command, opt.ShowOutput);
  if (pid < 0) {
    res.Problem = std::string("fork failed: ") + std::strerror(errno);
    return res;
  }
  const auto deadline =
      t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.TimeoutS));
  xcb_window_t window = XCB_WINDOW_NONE;
  bool exited = false;
  while (window == XCB_WINDOW_NONE && g_Stop == 0 && !x.Broken()) {
    const auto now = Clock::now();
    if (now >= deadline) {
      res.Problem = "no window within the time-out";
      break;
    }
    std::optional<XWatch::Event> ev = x.Next(std::min(deadline, now + 20ms));
    if (!ev) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        res.Problem = "ended before showing a window (" + DescribeStatus(st) + ")";
        exited = true;
        break;
      }
      continue;
    }
    if (ev->Type() != XCB_MAP_NOTIFY) continue;
    const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(ev->E.get());
    // Tool tips and menus are override-redirect; only a managed top-level window counts as the window.
    if (map->event != x.Root() || map->override_redirect != 0) continue;
    const uint32_t owner = x.WindowPid(map->window);
    if (owner != 0 && owner != static_cast<uint32_t>(pid)) continue;
    window = map->window;
    res.PidMatched = owner != 0;
    res.MapMs = Ms(ev->At - t0);
  }

  if (window != XCB_WINDOW_NONE && opt.Paint && background) {
    // Without a window manager or compositor the window shows the root until its program draws into it.
    const auto centre = x.Centre(window);
    const auto paintDeadline = Clock::now() + 5s;
    while (centre && g_Stop == 0 && Clock::now() < paintDeadline) {
      const auto p = x.Pixel(window, centre->first, centre->second);
      const auto at = Clock::now();
      if (!p) break;
      if (*p != *background) {
        res.PaintMs = Ms(at - t0);
        break;
      }
      SleepFor(1ms);
    }
  }

  if (!exited) {
    bool killed = false;
    res.CpuMs = EndChild(pid, killed);
    if (killed)
      res.Problem += (res.Problem.empty() ? "" : "; ") + std::string("killed after the grace period");
  }
  // The next start must find the screen as this one did, and a single-instance program its name free.
  if (window != XCB_WINDOW_NONE) {
    const auto goneBy = Clock::now() + 5s;
    bool gone = false;
    while (!gone && g_Stop == 0) {
      std::optional<XWatch::Event> ev = x.Next(goneBy);
      if (!ev) break;
      if (ev->Type() == XCB_DESTROY_NOTIFY) {
        gone = reinterpret_cast<const xcb_destroy_notify_event_t*>(ev->E.get())->window == window;
      }
    }
    if (!gone && g_Stop == 0) res.Problem += (res.Problem.empty() ? "" : "; ") + std::string("window stayed");
    res.Ok = true;
  }
  return res;
}

struct Stats {
  double Median = 0;
  double Mean = 0;
  double Min = 0;
  double Max = 0;
  std::size_t Count = 0;
};

Stats Summarise(std::vector<double> v) {
  Stats s;
  s.Count = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  s.Median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.Mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(n);
  s.Min = v.front();
  s.Max = v.back();
  return s;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  std::string five;
  in >> one >> five;
  return in ? one + " " + five : std::string("?");
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

void PrintRun(int index, const char* who, const RunResult& r) {
  std::printf("%3d  %-7s  ", index, who);
  if (!r.Ok) {
    std::printf("failed: %s\n", r.Problem.c_str());
    return;
  }
  std::printf("map %8.1f ms", r.MapMs);
  if (r.PaintMs) {
    std::printf("  paint %8.1f ms", *r.PaintMs);
  } else {
    std::printf("  paint        - ms");
  }
  std::printf("  cpu %7.1f ms%s%s%s\n", r.CpuMs, r.PidMatched ? "" : "  (window without _NET_WM_PID)",
              r.Problem.empty() ? "" : "  ", r.Problem.c_str());
}

void PrintStats(const char* who, const char* what, const Stats& s) {
  if (s.Count == 0) {
    std::printf("%-7s  %-5s  no run counted\n", who, what);
    return;
  }
  std::printf("%-7s  %-5s  median %8.1f  mean %8.1f  min %8.1f  max %8.1f ms  (%zu runs)\n", who, what,
              s.Median, s.Mean, s.Min, s.Max, s.Count);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> parsed = ParseOptions(argc, argv);
  if (!parsed) {
    Usage(stderr);
    return 2;
  }
  const Options& opt = *parsed;

  XWatch x;
  std::string error;
  if (!x.Connect(error)) {
    std::fprintf(stderr, "quentaris_startup_bench: %s\n", error.c_str());
    return 1;
  }

  // The program keeps one instance per user and tag, and writes its simulated history into the state
  // folder: a tag and a folder of the bench's own leave a running desktop instance and its files alone.
  std::error_code ec;
  std::string stateTemplate =
      (std::filesystem::temp_directory_path(ec) / "quentaris-startup-XXXXXX").string();
  if (::mkdtemp(stateTemplate.data()) == nullptr) {
    std::fprintf(stderr, "quentaris_startup_bench: cannot make a state folder: %s\n", std::strerror(errno));
    return 1;
  }
  const std::filesystem::path stateFolder = stateTemplate;
  ::setenv("XDG_STATE_HOME", stateFolder.c_str(), 1);
  ::setenv("QUENTARIS_INSTANCE_TAG", ("-startup-bench-" + std::to_string(::getpid())).c_str(), 1);

  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  const std::optional<uint32_t> background = opt.Paint ? x.UniformRootColour() : std::nullopt;
  std::printf(
      "start-up: launch to first mapped top-level window (map) and to its first paint, %d runs each\n",
      opt.Runs);
  std::printf("bare:    %s\nprogram: %s\n", Joined(opt.Bare).c_str(), Joined(opt.Program).c_str());
  if (opt.Paint && !background) std::printf("paint not measured: the root window is not of one colour\n");
  // Without a session bus, each Qt program's accessibility bridge has dbus-launch start one where it is
  // installed: that moves the figures by tens of milliseconds.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::printf("session bus: %s\n",
              bus != nullptr && *bus != '\0' ? "yes" : "none (each Qt program may start one)");
  std::printf("load average at start: %s\n", LoadAverage().c_str());
  std::fflush(stdout);

  std::vector<double> bareMap;
  std::vector<double> progMap;
  std::vector<double> barePaint;
  std::vector<double> progPaint;
  std::vector<double> bareCpu;
  std::vector<double> progCpu;
  int failures = 0;
  const auto pause =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(opt.PauseMs));
  // Pair 0 warms the page cache, the font cache and the X server; it is shown but not counted.
  for (int pair = 0; pair <= opt.Runs && g_Stop == 0; ++pair) {
    for (const bool program : {false, true}) {
      if (g_Stop != 0) break;
      const RunResult r = RunOnce(x, program ? opt.Program : opt.Bare, opt, background);
      PrintRun(pair, pair == 0 ? (program ? "program*" : "bare*") : (program ? "program" : "bare"), r);
      std::fflush(stdout);
      if (pair > 0) {
        if (!r.Ok) {
          ++failures;
        } else {
          (program ? progMap : bareMap).push_back(r.MapMs);
          (program ? progCpu : bareCpu).push_back(r.CpuMs);
          if (r.PaintMs) (program ? progPaint : barePaint).push_back(*r.PaintMs);
        }
      }
      SleepFor(pause);
    }
  }
  std::filesystem::remove_all(stateFolder, ec);
  if (g_Stop != 0) {
    std::fprintf(stderr, "quentaris_startup_bench: interrupted\n");
    return 130;
  }

  std::printf("(* warm-up pair, not counted)\nload average at end: %s\n\n", LoadAverage().c_str());
  const Stats bm = Summarise(bareMap);
  const Stats pm = Summarise(progMap);
  PrintStats("bare", "map", bm);
  PrintStats("program", "map", pm);
  const Stats bp = Summarise(barePaint);
  const Stats pp = Summarise(progPaint);
  if (bp.Count > 0 && pp.Count > 0) {
    PrintStats("bare", "paint", bp);
    PrintStats("program", "paint", pp);
  }
  PrintStats("bare", "cpu", Summarise(bareCpu));
  PrintStats("program", "cpu", Summarise(progCpu));
  if (bm.Count > 0 && pm.Count > 0) {
    std::printf("ratio program/bare, map:   median %.3f  mean %.3f\n", pm.Median / bm.Median,
                pm.Mean / bm.Mean);
  }
  if (bp.Count > 0 && pp.Count > 0) {
    std::printf("ratio program/bare, paint: median %.3f  mean %.3f\n", pp.Median / bp.Median,
                pp.Mean / bp.Mean);
  }
  if (failures > 0) std::printf("failed runs: %d (not counted)\n", failures);
  return 0;
}
