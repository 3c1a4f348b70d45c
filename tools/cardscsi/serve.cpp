/*
 * Runs nbdkit as a child process with the cardscsi plugin, passing the session's global options as
 * plugin parameters, and reports where NBD clients can connect. cmd_serve checks the options,
 * makes a private temporary directory for the socket and PID file, builds nbdkit's argument list,
 * forks and execs it, then polls until the PID file appears before printing one URI per unit.
 * While it waits, SIGTERM and SIGHUP are forwarded to the child through g_child and SIGINT is
 * ignored; the handlers are reset once the child ends. The PrivateDir guard removes the directory
 * on every exit path, thrown errors included.
 */
#include "serve.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <thread>

namespace cardscsi {

namespace {

// Where the plugin is: $CARDSCSI_NBDKIT_PLUGIN, else beside this program,
// else where the build put it.
std::string plugin_path() {
  // An empty variable counts as unset and falls through to the next place.
  if (const char* env = std::getenv("CARDSCSI_NBDKIT_PLUGIN"); env && *env) return env;
  std::error_code ec;
  // With an error_code, read_symlink does not throw; if /proc/self/exe cannot be read, the lookup
  // moves on to the build-time path.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / "nbdkit-cardscsi-plugin.so";
    if (std::filesystem::exists(beside, ec)) return beside.string();
  }
#ifdef CARDSCSI_NBDKIT_PLUGIN_PATH
  return CARDSCSI_NBDKIT_PLUGIN_PATH;
#else
  // An empty result means not found, and cmd_serve turns it into WorkFailed.
  return {};
#endif
}

// PID of the running nbdkit, or 0 when there is none; being volatile sig_atomic_t lets the signal
// handler read it.
volatile sig_atomic_t g_child = 0;

// Does nothing but call kill, which may be called from a handler, and only when a child is set.
void forward_signal(int sig) {
  if (g_child > 0) ::kill(g_child, sig);
}

// Removes the private directory (and the socket and PID file in it).
struct PrivateDir {
  // Stays empty until mkdtemp succeeds, so a failure before that point removes nothing.
  std::string path;
  ~PrivateDir() {
    if (path.empty()) return;
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

std::vector<std::string> export_uris(const MachineOptions& m, const ServeOptions& o) {
  std::vector<std::string> uris;
  for (const TargetSpec& t : m.targets) {
    if (o.tcp)
      uris.push_back(fmt::format("nbd://127.0.0.1:{}/{}:{}", *o.tcp, t.id, t.lun));
    else
      uris.push_back(fmt::format("nbd+unix:///{}:{}?socket={}", t.id, t.lun, o.socket));
  }
  return uris;
}

int cmd_serve(Context& cx, const ServeOptions& given) {
  ServeOptions o = given;
  // A server's output comes while it runs, one URI a line; a JSON report
  // would only come at its end.
  if (cx.g.json) throw UsageError("serve: --json is not offered; the URIs are printed one a line");
  MachineOptions m = machine_options(cx.g);  // bad --target values end here, before nbdkit runs
  if (m.targets.empty()) throw UsageError("--target none leaves no unit to serve");
  if (o.tcp && !o.socket.empty()) throw UsageError("serve: --tcp and --socket exclude each other");
  // Port 0 is refused because the URIs name the port exactly as it was given.
  if (o.tcp && *o.tcp == 0) throw UsageError("serve: --tcp needs a port from 1 to 65535");
  const std::string plugin = plugin_path();
  // Readability is checked here, so a missing plugin is reported before the fork rather than as an
  // nbdkit failure.
  if (plugin.empty() || ::access(plugin.c_str(), R_OK) != 0)
    throw WorkFailed("cannot find the nbdkit plugin (nbdkit-cardscsi-plugin.so); set CARDSCSI_NBDKIT_PLUGIN");

  PrivateDir dir;
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cardscsi-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why tmpl.data() is passed; afterwards tmpl
    // holds the directory it created.
    if (!::mkdtemp(tmpl.data())) throw WorkFailed(std::string("cannot make a private directory: ") + std::strerror(errno));
    dir.path = tmpl;
  }
  // With neither --tcp nor --socket, the socket goes into the private directory and is removed
  // with it.
  if (!o.tcp && o.socket.empty()) o.socket = dir.path + "/nbd.sock";
  // An absolute path keeps the URI valid for clients started from another working directory.
  if (!o.socket.empty()) o.socket = std::filesystem::absolute(o.socket).string();
  const std::string pidfile = dir.path + "/nbdkit.pid";

  // --foreground keeps nbdkit as this process's own child, so waitpid sees it end.
  std::vector<std::string> argv{"nbdkit", "--foreground"};
  if (o.tcp) {
    argv.insert(argv.end(), {"--ipaddr", "127.0.0.1", "--port", std::to_string(*o.tcp)});
  } else {
    argv.insert(argv.end(), {"--unix", o.socket});
  }
  argv.insert(argv.end(), {"--pidfile", pidfile, plugin});
  // The key=value words after the plugin path carry the global options, so the plugin can build
  // the same machine that machine_options checked here.
  for (const std::string& t : cx.g.targets) argv.push_back("target=" + t);
  if (!cx.g.driver_args.empty()) argv.push_back("args=" + cx.g.driver_args);
  if (!cx.g.trace_vcd.empty()) argv.push_back("trace-vcd=" + cx.g.trace_vcd);
  if (!cx.g.trace_regs.empty()) argv.push_back("trace-regs=" + cx.g.trace_regs);
  if (cx.g.card_pull_ns) argv.push_back(fmt::format("card-pull-ns={}", *cx.g.card_pull_ns));
  if (cx.g.io_cycle_ns) argv.push_back(fmt::format("io-cycle-ns={}", *cx.g.io_cycle_ns));
  // The timeout is passed only when it differs from a default-constructed GlobalOptions.
  if (cx.g.timeout_s != GlobalOptions{}.timeout_s) argv.push_back(fmt::format("timeout={}", cx.g.timeout_s));
  if (!o.run.empty()) argv.insert(argv.end(), {"--run", o.run});

  const std::vector<std::string> uris = export_uris(m, o);
  cx.j["command"] = "serve";
  cx.j["exports"] = nlohmann::json::array();
  // Index i pairs each URI with its target because export_uris keeps the order of m.targets.
  for (std::size_t i = 0; i < uris.size(); ++i)
    cx.j["exports"].push_back({{"name", fmt::format("{}:{}", m.targets[i].id, m.targets[i].lun)}, {"uri", uris[i]}});
  auto print_uris = [&] {
    for (const std::string& u : uris) cx.say(u + "\n");
    cx.out.flush();
  };
  // With --run the command starts once the server is ready: the URIs go
  // out first, so they come before anything the command prints.
  if (!o.run.empty()) print_uris();

  std::vector<char*> args;
  // execvp needs mutable char* pointers; they point into argv's strings, which live until the
  // exec, and the list must end in nullptr.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  cx.err.flush();
  pid_t pid = ::fork();
  if (pid < 0) throw WorkFailed(std::string("cannot start nbdkit: ") + std::strerror(errno));
  // In the child, a failed exec prints to stderr and leaves with _exit(127), which skips the
  // parent's atexit handlers; the parent maps 127 to its cannot-run message.
  if (pid == 0) {
    ::execvp("nbdkit", args.data());
    std::fprintf(stderr, "cardscsi: cannot run nbdkit: %s\n", std::strerror(errno));
    ::_exit(127);
  }
  // g_child is set before the handlers are installed, so any forwarded signal has a PID to go to.
  g_child = pid;
  struct sigaction sa {};
  sa.sa_handler = forward_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  // Ctrl-C reaches nbdkit from the terminal; this process waits for it to end.
  sa.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &sa, nullptr);

  int status = 0;
  // Until the URIs are printed, the wait polls with WNOHANG every 10 ms; after that, or from the
  // start with --run, it blocks.
  bool printed = !o.run.empty();
  for (;;) {
    pid_t r = ::waitpid(pid, &status, printed ? 0 : WNOHANG);
    if (r == pid) break;
    // EINTR comes from a signal interrupting waitpid, and the loop simply waits again.
    if (r < 0 && errno != EINTR) throw WorkFailed(std::string("waiting for nbdkit: ") + std::strerror(errno));
    if (!printed && ::access(pidfile.c_str(), F_OK) == 0) {
      // nbdkit writes its PID file once it accepts connections.
      print_uris();
      printed = true;
      // Skips the sleep, so the next waitpid call blocks.
      continue;
    }
    if (!printed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Cleared before the default handlers come back, so a late signal is never sent to a PID that
  // has already been reaped.
  g_child = 0;
  sa.sa_handler = SIG_DFL;
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(sig, &sa, nullptr);

  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  // Ending by SIGINT or SIGTERM is how a server is stopped, so it counts as success.
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM)) return 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) throw WorkFailed("cannot run nbdkit (Debian: nbdkit)");
  throw WorkFailed(WIFEXITED(status) ? fmt::format("nbdkit ended with status {}", WEXITSTATUS(status))
                                     : fmt::format("nbdkit ended by signal {}", WTERMSIG(status)));
}

}  // namespace cardscsi
