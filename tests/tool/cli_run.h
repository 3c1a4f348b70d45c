// Running cardscsi in-process for the tool tests, and a scratch directory.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"

namespace tooltest {

struct CliRun {
  int status;
  std::string out, err;
};

inline CliRun run(std::vector<std::string> args) {
  std::ostringstream out, err;
  int status = cardscsi::run_cli(args, out, err);
  return {status, out.str(), err.str()};
}

// With `input` as what "-" reads.
inline CliRun run_with_input(std::vector<std::string> args, const std::string& input) {
  std::ostringstream out, err;
  std::istringstream in(input);
  int status = cardscsi::run_cli(args, out, err, false, &in);
  return {status, out.str(), err.str()};
}

// A fresh directory under the temporary directory, removed afterwards.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("cardscsi_tool_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; returns its exit status and standard output.
inline std::pair<int, std::string> shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

// The words of a and then those of b: a command line and the bus it runs on.
inline std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Bytes that differ from block to block and from a shifted copy: `step`
// and `seed` give each test file and each use its own data.
inline std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed, unsigned step) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * step + seed + (i >> 9)) & 0xFF);
  return v;
}

}  // namespace tooltest
