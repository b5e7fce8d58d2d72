// What the service tests share: running programs, and reading the Prometheus text format with a real parser.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace quentaris::test {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct TRun {
  int Exit = -1;
  std::string Output;  // standard output and standard error
};

// Runs the program (looked up in PATH) with input on its standard input, and waits for it.
inline TRun RunWithInput(const std::vector<std::string>& argv, const std::string& input) {
  TRun run;
  char name[] = "/tmp/quentaris-service-input-XXXXXX";
  const int in = ::mkstemp(name);
  if (in < 0) return run;
  ::unlink(name);
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(in, input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::lseek(in, 0, SEEK_SET);
  int out[2];
  if (::pipe(out) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.Output.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

using TLabels = std::map<std::string, std::string>;
struct TSample {
  std::string Name;
  TLabels Labels;
  double Value = 0;
};

// Every sample of the text, as the Python client library's parser reads it (Debian's python3-prometheus-client).
inline std::vector<TSample> ParseMetrics(const std::string& text) {
  static const char* const kScript =
      "import json, sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "out = []\n"
      "for family in text_string_to_metric_families(sys.stdin.read()):\n"
      "    for s in family.samples:\n"
      "        out.append([s.name, s.labels, s.value])\n"
      "print(json.dumps(out))\n";
  const TRun run = RunWithInput({"/usr/bin/python3", "-c", kScript}, text);
  std::vector<TSample> samples;
  EXPECT_EQ(run.Exit, 0) << run.Output;
  if (run.Exit != 0) return samples;
  for (const nlohmann::json& s : nlohmann::json::parse(run.Output)) {
    TSample sample;
    sample.Name = s[0];
    sample.Labels = s[1].get<TLabels>();
    sample.Value = s[2];
    samples.push_back(std::move(sample));
  }
  return samples;
}

// The value of the one sample of that name that has these labels (among others); a failure when there is not
// exactly one.
inline double SampleValue(const std::vector<TSample>& samples, const std::string& name, const TLabels& labels) {
  const TSample* found = nullptr;
  int matches = 0;
  for (const TSample& s : samples) {
    if (s.Name != name) continue;
    bool all = true;
    for (const auto& [k, v] : labels) {
      const auto it = s.Labels.find(k);
      if (it == s.Labels.end() || it->second != v) all = false;
    }
    if (!all) continue;
    found = &s;
    ++matches;
  }
  EXPECT_EQ(matches, 1) << name << " with " << nlohmann::json(labels).dump();
  return matches == 1 ? found->Value : -1;
}

}  // namespace quentaris::test
