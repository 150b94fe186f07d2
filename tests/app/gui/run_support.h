// Runs a program as a child of the test and collects what it writes.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kvtest {

struct TRun {
  int Status = -1;     // as waitpid reports it
  std::string Output;  // standard output and standard error, interleaved
};

// Runs AProgram with AArgs and the test's environment less the variables
// named in ADrop, plus AAdd ("NAME=value" entries); waits for its end.
inline TRun RunProgram(const std::string& AProgram, const std::vector<std::string>& AArgs,
                       const std::vector<std::string>& ADrop, const std::vector<std::string>& AAdd) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    bool drop = false;
    for (auto& d : ADrop) drop = drop || kv.rfind(d + "=", 0) == 0;
    if (!drop) env.push_back(kv);
  }
  env.insert(env.end(), AAdd.begin(), AAdd.end());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {AProgram};
  args.insert(args.end(), AArgs.begin(), AArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fd[2];
  if (pipe(fd) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd[1], 1);
    dup2(fd[1], 2);
    close(fd[0]);
    close(fd[1]);
    execve(AProgram.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(fd[1]);
  TRun r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd[0], buf, sizeof buf)) > 0) r.Output.append(buf, static_cast<size_t>(n));
  close(fd[0]);
  waitpid(pid, &r.Status, 0);
  return r;
}

}  // namespace kvtest
