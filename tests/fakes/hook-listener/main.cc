// A stand-in for the sensor's loopback hook listener.
//
//   hook-listener --record DIR --script FILE [--family 4|6] [--uid N]
//
// Listens on 127.0.0.1 (or ::1) on a free port, prints the port and a line feed on
// standard output, then serves one connection at a time until killed. Each request is
// recorded as DIR/<n>.head (request line and headers as received) and DIR/<n>.body,
// written before the reply. The script FILE is read again for every request: a JSON
// object {"replies": [...]}; request n gets entry n-1 (the last entry repeats). An
// entry may hold:
//   status (200), reason ("OK"), body (text, default {"output":{}}),
//   pad_to (pad the JSON body with a "pad" member to exactly this many bytes),
//   mode: "length" (Content-Length), "chunked", "close" (end of stream ends the body)
//         or "hangup" (close without any reply),
//   chunk (chunk size for "chunked", default 7), continue (send 100 Continue first),
//   delay_ms (wait before replying), headers (extra header lines).
// With --uid the listener drops to that account before opening its socket; with
// --record - nothing is recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << data;
  }
  std::rename(tmp.c_str(), path.c_str());
}

bool send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Reads one request; false when the peer sent nothing usable.
bool read_request(int fd, std::string& head, std::string& body) {
  std::string data;
  char buf[65536];
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  head = data.substr(0, end + 4);
  body = data.substr(end + 4);
  size_t length = 0;
  std::string lhead = lower(head);
  auto pos = lhead.find("\r\ncontent-length:");
  if (pos != std::string::npos) length = std::strtoul(head.c_str() + pos + 17, nullptr, 10);
  while (body.size() < length) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string padded(std::string body, size_t size) {
  if (body.size() >= size || body.empty() || body.back() != '}') return body;
  std::string prefix = body.substr(0, body.size() - 1);
  bool empty_object = prefix.find_last_not_of(" \t\r\n") == prefix.find('{');
  std::string open = std::string(empty_object ? "" : ",") + "\"pad\":\"";
  size_t fixed = prefix.size() + open.size() + 2;
  if (size < fixed) return body;
  return prefix + open + std::string(size - fixed, 'x') + "\"}";
}

void reply(int fd, const nlohmann::json& entry) {
  int status = entry.value("status", 200);
  std::string reason = entry.value("reason", std::string("OK"));
  std::string body = entry.value("body", std::string("{\"output\":{}}"));
  if (entry.contains("pad_to")) body = padded(body, entry["pad_to"].get<size_t>());
  std::string mode = entry.value("mode", std::string("length"));
  if (int delay = entry.value("delay_ms", 0); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (mode == "hangup") return;
  if (entry.value("continue", false) && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\n";
  if (entry.contains("headers"))
    for (const auto& h : entry["headers"]) head += h.get<std::string>() + "\r\n";
  if (mode == "chunked") {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    size_t chunk = std::max<size_t>(1, entry.value("chunk", size_t{7}));
    std::string out = head;
    char size_text[32];
    for (size_t i = 0; i < body.size(); i += chunk) {
      size_t n = std::min(chunk, body.size() - i);
      std::snprintf(size_text, sizeof size_text, "%zx;part=1\r\n", n);
      out += size_text + body.substr(i, n) + "\r\n";
    }
    out += "0\r\nX-Trailer: done\r\n\r\n";
    send_all(fd, out);
  } else if (mode == "close") {
    send_all(fd, head + "Connection: close\r\n\r\n" + body);
  } else {
    send_all(fd, head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string record = ".", script;
  int family = 4;
  long uid = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--record") record = argv[i + 1];
    else if (key == "--script") script = argv[i + 1];
    else if (key == "--family") family = std::atoi(argv[i + 1]);
    else if (key == "--uid") uid = std::atol(argv[i + 1]);
  }
  signal(SIGPIPE, SIG_IGN);
  if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)) {
    std::perror("setuid");
    return 2;
  }
  int fd = socket(family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  if (family == 6) {
    int one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::perror("listen");
      return 2;
    }
    port = ntohs(sa.sin6_port);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::perror("listen");
      return 2;
    }
    port = ntohs(sa.sin_port);
  }
  std::printf("%d\n", port);
  std::fflush(stdout);

  for (int n = 1;; ) {
    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string head, body;
    if (read_request(conn, head, body)) {
      if (record != "-") {
        write_file(record + "/" + std::to_string(n) + ".body", body);
        write_file(record + "/" + std::to_string(n) + ".head", head);
      }
      nlohmann::json entry = nlohmann::json::object();
      auto parsed = nlohmann::json::parse(read_file(script), nullptr, false);
      if (parsed.is_object() && parsed.contains("replies") && parsed["replies"].is_array() && !parsed["replies"].empty()) {
        auto& replies = parsed["replies"];
        entry = replies[std::min<size_t>(static_cast<size_t>(n - 1), replies.size() - 1)];
      }
      ++n;
      reply(conn, entry);
    }
    close(conn);
  }
}
