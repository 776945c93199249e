// What the live-figures tests share: a free TCP port on the loopback, one blocking HTTP request
// to it (the scraper's side, as plain as curl's), promtool's verdict on an exposition, and one
// sample's value read from it. Header-only; POSIX sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace velta::test {

inline constexpr const char* kPromtool = "/usr/bin/promtool";
inline constexpr const char* kPrometheus = "/usr/bin/prometheus";

// A port nothing listens on now: the kernel's pick for a socket bound to port 0.
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
};

// One request with "Connection: close"; reads until the server closes or `timeout_ms` passes
// without a byte. Runs no event loop: the server must be in another process or thread.
inline HttpAnswer HttpRequest(int port, const std::string& method, const std::string& path,
                              int timeout_ms = 10000) {
  HttpAnswer answer;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return answer;
  }
  const std::string request = method + " " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Length: 0\r\n\r\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return answer;
  }
  std::string raw;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) break;
    char chunk[8192];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    raw.append(chunk, static_cast<size_t>(n));
    // Done once the body named by Content-Length is in, should the server keep the line open.
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const size_t length_at = raw.find("\r\nContent-Length: ");
    if (length_at != std::string::npos && length_at < end) {
      const size_t length = std::strtoul(raw.c_str() + length_at + 18, nullptr, 10);
      if (raw.size() >= end + 4 + length) break;
    }
  }
  close(fd);
  const size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return answer;
  answer.status = std::atoi(raw.c_str() + 9);
  answer.head = raw.substr(0, end);
  answer.body = raw.substr(end + 4);
  return answer;
}

// promtool's verdict on an exposition: its output, empty when it accepts the text (it names
// every problem, lint ones included, and exits 1 then).
inline std::string PromtoolProblems(const std::string& text, const std::filesystem::path& dir) {
  const std::filesystem::path in = dir / "exposition.txt", out = dir / "promtool.out";
  std::ofstream(in, std::ios::binary) << text;
  const std::string command = std::string(kPromtool) + " check metrics < '" + in.string() +
                              "' > '" + out.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream result(out);
  std::stringstream read;
  read << result.rdbuf();
  if (status == 0) return "";
  return read.str().empty() ? "promtool failed without a word" : read.str();
}

// The value of the sample written exactly as `series` ("velta_boards_total{...}"), if any.
inline std::optional<double> SampleValue(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ')
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
  }
  return std::nullopt;
}

}  // namespace velta::test
