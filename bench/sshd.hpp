// An sshd of the benchmark's own on loopback (throwaway keys, a free port,
// its files in one folder), stopped when the object goes; and scp into it,
// bounded in time. The reference a user would pick to move bytes between two
// machines.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "processes.hpp"

namespace varko::bench {

inline std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

class Sshd {
 public:
  explicit Sshd(const std::filesystem::path& dir) : dir_(dir), port_(free_tcp_port()) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_);
    fs::create_directories("/run/sshd");
    run("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "host").string());
    run("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "user").string());
    fs::copy_file(dir_ / "user.pub", dir_ / "authorized_keys", fs::copy_options::overwrite_existing);
    std::ofstream(dir_ / "sshd_config") << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey "
                                        << (dir_ / "host").string() << "\nAuthorizedKeysFile "
                                        << (dir_ / "authorized_keys").string() << "\nPidFile "
                                        << (dir_ / "sshd.pid").string()
                                        << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                                           "StrictModes no\nPermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string config = (dir_ / "sshd_config").string();
      const int log = ::open((dir_ / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) ::dup2(log, STDERR_FILENO);
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 5 s for the listener.
    for (int i = 0; i < 100 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;
  ~Sshd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool listening() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    ::close(fd);
    return ok;
  }

  // The server's CPU seconds so far: the listener's and those of the
  // connection processes it has reaped. Waits (up to 2 s) for the last
  // connection's processes to end, so that a finished copy is all counted.
  double server_cpu_seconds() const {
    for (int i = 0; i < 200 && !children_of(pid_).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cpu_seconds(pid_, true);
  }

  // Seconds for scp of `file` into `dest` (at most 120 s); false on failure.
  // With `peak_mb`, also the peak resident size of the scp client (scp and
  // its ssh) as GNU time measures it (this process's own figures for
  // children would count the shell forked for the command); with
  // `server_peak_mb`, the sum of the peak sizes of the server's processes
  // for this connection.
  bool copy(const std::filesystem::path& file, const std::filesystem::path& dest, double& seconds,
            double* peak_mb = nullptr, double* server_peak_mb = nullptr) const {
    const auto rss = dir_ / "scp-rss";
    const std::string timed = peak_mb ? "/usr/bin/time -f %M -o " + rss.string() + " " : "";
    const std::string cmd = "timeout 120 " + timed + "scp -q -P " + std::to_string(port_) + " -i " +
                            (dir_ / "user").string() +
                            " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes " +
                            file.string() + " root@127.0.0.1:" + dest.string();
    // The server's end: the connection's processes (sshd's child and the
    // scp it runs), sampled for their peak sizes while the copy runs.
    std::atomic<bool> copying{true};
    std::map<pid_t, double> server_peaks;
    std::thread sampler;
    if (server_peak_mb) {
      sampler = std::thread([&] {
        while (copying) {
          const auto tree = process_tree(pid_);
          for (std::size_t i = 1; i < tree.size(); ++i) {
            double& peak = server_peaks[tree[i]];
            peak = std::max(peak, peak_rss_mb(tree[i]));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = run(cmd);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    copying = false;
    if (sampler.joinable()) sampler.join();
    if (peak_mb) {
      double kb = 0;
      std::ifstream(rss) >> kb;
      *peak_mb = kb / 1024.0;
    }
    if (server_peak_mb) {
      *server_peak_mb = 0;
      for (const auto& [pid, mb] : server_peaks) *server_peak_mb += mb;
    }
    return rc == 0;
  }

 private:
  static int run(const std::string& cmd) { return std::system(cmd.c_str()); }
  std::filesystem::path dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace varko::bench
