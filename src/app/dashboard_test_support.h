/*
 * Test helpers for a loopback TCP client. connect_to opens the connection. talk sends one chunk,
 * or two with an optional pause between them, then read_all collects everything until the server
 * closes. request builds the request text that tests send.
 */
#pragma once

// A loopback client of the dashboard's one-time listener, for tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace kestrune::app::dashboard_client {

inline const std::string kNonce = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJK-_0123";
inline const std::string kSession = "kdsh_" + std::string(43, 'q');

inline int connect_to(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until recv returns 0 (peer closed) or an error, so it blocks until the server ends the
// connection; it closes fd itself.
inline std::string read_all(int fd) {
  std::string out;
  char buffer[1024];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

// Sends `first`, waits `pause`, sends `second`, and reads the answer to its end.
inline std::string talk(std::uint16_t port, const std::string& first,
                     std::chrono::milliseconds pause = {}, const std::string& second = {}) {
  const int fd = connect_to(port);
  if (fd < 0) return "(refused)";
  // MSG_NOSIGNAL keeps a send to a connection the server already closed from raising SIGPIPE; send
  // results are unchecked, and the reply read afterwards shows what the server did.
  send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
  if (!second.empty()) send(fd, second.data(), second.size(), MSG_NOSIGNAL);
  return read_all(fd);
}

// For port 4100 this gives "GET /" + kNonce + " HTTP/1.1", "Host: localhost:4100", then `extra`,
// whose headers must each end in CRLF, and the blank line that ends the headers.
inline std::string request(std::uint16_t port, const std::string& extra = "Sec-Fetch-Site: none\r\n") {
  return "GET /" + kNonce + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n" +
         extra + "\r\n";
}

}  // namespace kestrune::app::dashboard_client
