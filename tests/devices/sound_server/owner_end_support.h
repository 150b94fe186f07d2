// A test program that started sound-server daemons, ended with SIGKILL as a
// CTest time-out (or a killed CTest run) ends it: what of its daemons is
// left.  The program is a child process of the test (fork); what it starts
// lives in a directory of its own, which every process it started names in
// its command line or its environment.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

// The whole text of file APath, none when it cannot be opened or read to
// its end.  A /proc file of a process that ends before or while it is read
// fails to open (ENOENT, ESRCH) or to read (ESRCH): the process is gone.
inline std::optional<std::string> FileText(const std::string& APath) {
  const int fd = open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

// Whether the process of the /proc directory AProcessDir runs (an ended one
// its parent has not reaped yet does not).
inline bool RunsAt(const std::string& AProcessDir) {
  const std::optional<std::string> stat = FileText(AProcessDir + "/stat");
  if (!stat) return false;
  const auto end = stat->rfind(") ");
  return end != std::string::npos && end + 2 < stat->size() && (*stat)[end + 2] != 'Z';
}

// Whether process APid runs.
inline bool ProcessRuns(pid_t APid) { return RunsAt("/proc/" + std::to_string(APid)); }

// The running processes but this one whose command line or environment
// names APath, each as "pid: command line", as the process directories of
// AProcDir show them.  A process that ends while it is looked at is left
// out.
inline std::vector<std::string> ProcessesNaming(const std::string& APath, const std::string& AProcDir = "/proc") {
  std::vector<std::string> found;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir(AProcDir.c_str()), closedir);
  if (proc == nullptr) return {AProcDir + " cannot be read"};
  while (const dirent* e = readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == getpid()) continue;
    const std::string dir = AProcDir + "/" + e->d_name;
    if (!RunsAt(dir)) continue;
    std::optional<std::string> args = FileText(dir + "/cmdline");
    if (!args) continue;
    if (args->find(APath) == std::string::npos) {
      const std::optional<std::string> env = FileText(dir + "/environ");
      if (!env || env->find(APath) == std::string::npos) continue;
    }
    for (char& c : *args) c = c == '\0' ? ' ' : c;
    found.push_back(std::to_string(pid) + ": " + *args);
  }
  return found;
}

// The ids in the pid files AFiles of ADir.
inline std::vector<pid_t> PidsIn(const std::string& ADir, const std::vector<std::string>& AFiles) {
  std::vector<pid_t> pids;
  for (const auto& name : AFiles) {
    const std::optional<std::string> text = FileText(ADir + "/" + name);
    pids.push_back(text ? static_cast<pid_t>(std::strtol(text->c_str(), nullptr, 10)) : 0);
  }
  return pids;
}

// How a test program that started daemons ended.
struct TKilledOwner {
  std::string Dir;            // the daemons' directory ("" when they did not start)
  std::vector<pid_t> Daemons;  // the ids in its pid files, running before the kill
  std::vector<std::string> Left;  // what still ran ABound after the kill
};

// Runs AStart in a child process of this one, which answers the directory
// of the daemons it started ("" when they did not start) and then waits;
// once the daemons of the pid files APidFiles there run, ends the child
// with SIGKILL and looks, up to ABound after, until nothing names that
// directory any more and none of those daemons runs.
inline TKilledOwner KillOwnerOfDaemons(const std::function<std::string()>& AStart,
                                       const std::vector<std::string>& APidFiles, std::chrono::milliseconds ABound) {
  TKilledOwner result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const std::string dir = AStart() + "\n";
    if (write(fds[1], dir.data(), dir.size()) != static_cast<ssize_t>(dir.size())) _exit(1);
    for (;;) pause();
  }
  close(fds[1]);
  std::string answer;
  char buf[256];
  pollfd p{fds[0], POLLIN, 0};
  // The start bounds its own waits (10 s for each daemon to answer).
  while (answer.find('\n') == std::string::npos && poll(&p, 1, 120000) == 1) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (const auto nl = answer.find('\n'); nl != std::string::npos) result.Dir = answer.substr(0, nl);
  if (!result.Dir.empty()) {
    for (pid_t pid : PidsIn(result.Dir, APidFiles))
      if (pid > 0 && ProcessRuns(pid)) result.Daemons.push_back(pid);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const auto killed = std::chrono::steady_clock::now();
  if (result.Dir.empty()) return result;
  for (;;) {
    result.Left = ProcessesNaming(result.Dir);
    for (pid_t pid : result.Daemons)
      if (ProcessRuns(pid)) result.Left.push_back(std::to_string(pid) + ": (a daemon of its pid files)");
    if (result.Left.empty() || std::chrono::steady_clock::now() - killed > ABound) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return result;
}

// The lines of AItems, for a failure's message.
inline std::string Lines(const std::vector<std::string>& AItems) {
  std::ostringstream s;
  for (const auto& item : AItems) s << "\n  " << item;
  return s.str();
}

// What CTest does to a fixture's script: runs SCRIPT start ADir as a child
// of the calling process and waits for it; answers ADir when it succeeded.
inline std::string StartAsCTestDoes(const std::string& AScript, const std::string& ADir) {
  unsetenv("KV_SERVER_OWNER");
  const pid_t script = fork();
  if (script == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl("/bin/sh", "sh", AScript.c_str(), "start", ADir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (script < 0 || waitpid(script, &status, 0) != script) return "";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ADir : "";
}

}  // namespace kvtest
