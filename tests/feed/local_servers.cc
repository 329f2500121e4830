// SPDX-License-Identifier: Apache-2.0
#include "local_servers.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace dbupdate::feed::testing {

std::string cert_dir() { return DBUPDATE_FEED_CERT_DIR; }
std::string test_ca_file() { return cert_dir() + "/ca.pem"; }

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) names.push_back(name);
  return names;
}

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, value] : headers) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(),
                                              [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return {};
}

std::unique_ptr<LocalServers> LocalServers::start(const std::string& plan_json) {
  std::unique_ptr<LocalServers> servers(new LocalServers);
  char dir_template[] = "/tmp/feed-servers-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return nullptr;
  }
  servers->dir_ = dir_template;
  const std::string plan_path = servers->dir_ + "/plan.json";
  std::filesystem::create_directory(servers->dir_ + "/records");
  std::ofstream(plan_path) << plan_json;

  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  const std::string script = std::string(DBUPDATE_FEED_FIXTURES) + "/serve.py";
  const std::string records = servers->dir_ + "/records";
  const std::string certs = cert_dir();
  std::vector<char*> argv = {const_cast<char*>(DBUPDATE_TEST_PYTHON), const_cast<char*>(script.c_str()),
                             const_cast<char*>(certs.c_str()),        const_cast<char*>(plan_path.c_str()),
                             const_cast<char*>(records.c_str()),      nullptr};
  const int spawned = posix_spawn(&servers->pid_, DBUPDATE_TEST_PYTHON, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  servers->stdin_fd_ = in_pipe[1];
  if (spawned != 0) {
    close(out_pipe[0]);
    servers->pid_ = -1;
    ADD_FAILURE() << "could not start " << script;
    return nullptr;
  }
  std::string line;
  char c = 0;
  while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out_pipe[0]);
  const int fields = std::sscanf(line.c_str(), "h1=%d h2=%d plain=%d proxy=%d silent=%d wrong=%d", &servers->h1,
                                 &servers->h2, &servers->plain, &servers->proxy, &servers->silent, &servers->wrong);
  if (fields != 6) {
    ADD_FAILURE() << "the test servers did not start: '" << line << "'";
    return nullptr;
  }
  return servers;
}

LocalServers::~LocalServers() {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // serve.py ends when its input closes
  if (pid_ > 0) {
    int status = 0;
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::vector<RecordedRequest> LocalServers::read(const std::string& prefix) const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/records")) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".txt")) continue;
    const bool is_proxy = name.starts_with("proxy-");
    if ((prefix == "proxy-") != is_proxy) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<RecordedRequest> out;
  for (const std::string& name : names) {
    std::ifstream in(dir_ + "/records/" + name);
    RecordedRequest request;
    std::string line;
    std::getline(in, line);
    request.connection = std::atoi(line.substr(line.find(' ') + 1).c_str());
    std::getline(in, line);
    request.protocol = line.substr(line.find(' ') + 1);
    std::getline(in, request.request_line);
    while (std::getline(in, line)) {
      // h2 pseudo-headers start with ':'; the separator is the next ": ".
      const std::size_t separator = line.find(": ", line.starts_with(":") ? 1 : 0);
      if (separator == std::string::npos) continue;
      request.headers.emplace_back(line.substr(0, separator), line.substr(separator + 2));
    }
    std::ifstream raw(dir_ + "/records/" + name.substr(0, name.size() - 4) + ".head", std::ios::binary);
    request.head.assign(std::istreambuf_iterator<char>(raw), std::istreambuf_iterator<char>());
    out.push_back(std::move(request));
  }
  return out;
}

std::vector<RecordedRequest> LocalServers::requests() const { return read(""); }
std::vector<RecordedRequest> LocalServers::proxy_requests() const { return read("proxy-"); }

bool LocalServers::connection_closed(const std::string& name, int number, double seconds) const {
  const std::string path = dir_ + "/records/closed-" + name + "-" + std::to_string(number);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    if (std::filesystem::exists(path)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void LocalServers::release(const std::string& gate) const { std::ofstream(dir_ + "/records/release-" + gate).close(); }

bool LocalServers::body_sent(const std::string& gate) const {
  return std::filesystem::exists(dir_ + "/records/body-sent-" + gate);
}

}  // namespace dbupdate::feed::testing
