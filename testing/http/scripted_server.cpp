#include "testing/http/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tessaro::testing {
namespace {

// Upper bound on any wait of the server, so that a broken test fails instead of hanging.
constexpr int IO_WAIT_MS = 10'000;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads from a connection with a bounded wait; stops early when the server shuts down.
class Connection {
 public:
  Connection(int fd, int wake) : fd_(fd), wake_(wake) {}

  // Appends what arrives next to `into`; false on end of stream, error or time-out.
  bool read_some(std::string& into, std::size_t max = 1 << 20) {
    if (!wait_readable(IO_WAIT_MS)) return false;
    const std::size_t old = into.size();
    into.resize(old + max);
    const ssize_t got = ::recv(fd_, into.data() + old, max, 0);
    into.resize(old + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    return got > 0;
  }

  // Discards `count` bytes; false when the stream ends first.
  bool skip(std::uint64_t count) {
    std::string buffer;
    while (count > 0) {
      buffer.clear();
      if (!read_some(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(count, 1 << 20)))) return false;
      count -= buffer.size();
    }
    return true;
  }

  // Sends what it can and returns how much that was: less than all once the client is gone
  // (there is nothing to tell it then) or stops reading for too long.
  std::size_t send_all(std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, IO_WAIT_MS) <= 0 || (fds[1].revents & POLLIN) != 0) break;
      const ssize_t sent = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (sent <= 0) break;
      done += static_cast<std::size_t>(sent);
    }
    return done;
  }

  // Waits until the client closes its side (or the bound passes).
  void wait_for_close() {
    std::string sink;
    while (read_some(sink)) sink.clear();
  }

 private:
  bool wait_readable(int timeout_ms) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    return ready > 0 && (fds[1].revents & POLLIN) == 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }

  int fd_;
  int wake_;
};

std::optional<std::string> parameter(std::string_view header, std::string_view key) {
  // key="value" or key=value inside a header such as Content-Disposition.
  std::size_t pos = 0;
  while ((pos = header.find(key, pos)) != std::string_view::npos) {
    const bool starts = pos == 0 || header[pos - 1] == ' ' || header[pos - 1] == ';';
    const std::size_t eq = pos + key.size();
    if (!starts || eq >= header.size() || header[eq] != '=') {
      pos = eq;
      continue;
    }
    std::string_view rest = header.substr(eq + 1);
    if (!rest.empty() && rest.front() == '"') {
      const std::size_t close = rest.find('"', 1);
      return std::string(rest.substr(1, close - 1));
    }
    return std::string(trim(rest.substr(0, rest.find(';'))));
  }
  return std::nullopt;
}

std::vector<Part> split_multipart(const std::string& body, std::string_view content_type) {
  std::vector<Part> parts;
  const auto boundary = parameter(content_type, "boundary");
  if (!boundary) return parts;
  const std::string delimiter = "--" + *boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
    pos += 2;                                    // CRLF after the delimiter
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    Part part;
    std::string_view head(body.data() + pos, head_end - pos);
    while (!head.empty()) {
      const std::size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = trim(line.substr(colon + 1));
      if (iequals(name, "Content-Disposition")) {
        part.name = parameter(value, "name").value_or("");
        part.filename = parameter(value, "filename");
      } else if (iequals(name, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    const std::size_t data_start = head_end + 4;
    const std::size_t next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string::npos) break;
    part.data = body.substr(data_start, next - data_start);
    parts.push_back(std::move(part));
    pos = next + 2;
  }
  return parts;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Request::header_names() const {
  std::vector<std::string> names;
  for (const auto& entry : headers) names.push_back(entry.first);
  return names;
}

ScriptedServer::ScriptedServer(std::vector<Action> script) : ScriptedServer(std::move(script), Options{}) {}

ScriptedServer::ScriptedServer(std::vector<Action> script, Options options)
    : options_(std::move(options)), script_(script.begin(), script.end()) {
  if (::pipe(wake_) != 0) fail("pipe");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(listener_, 16) != 0) fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
  const char byte = 0;
  [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string ScriptedServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<Request> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::uint64_t ScriptedServer::streamed_bytes() const {
  std::lock_guard lock(mutex_);
  return streamed_bytes_;
}

Action ScriptedServer::next_action() {
  std::lock_guard lock(mutex_);
  if (script_.empty()) return options_.fallback;
  Action action = std::move(script_.front());
  script_.pop_front();
  return action;
}

void ScriptedServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    handle(connection);
    ::close(connection);
  }
}

void ScriptedServer::handle(int fd) {
  Connection connection(fd, wake_[0]);
  std::string data;
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!connection.read_some(data, 64 * 1024)) return;
  }

  Request request;
  std::string_view head(data.data(), head_end);
  const std::size_t first_eol = head.find("\r\n");
  const std::string_view request_line = head.substr(0, first_eol);
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = request_line.find(' ', sp1 + 1);
  request.method = std::string(request_line.substr(0, sp1));
  request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view rest = first_eol == std::string_view::npos ? std::string_view() : head.substr(first_eol + 2);
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }

  const std::uint64_t length = std::strtoull(request.header("Content-Length").value_or("0").c_str(), nullptr, 10);
  if (const auto expect = request.header("Expect"); expect && iequals(*expect, "100-continue")) {
    connection.send_all("HTTP/1.1 100 Continue\r\n\r\n");
  }
  std::string body = data.substr(head_end + 4);
  if (options_.keep_bodies) {
    while (body.size() < length) {
      if (!connection.read_some(body)) break;
    }
  } else {
    if (body.size() < length) connection.skip(length - body.size());
    body.clear();
  }
  request.body_size = length;
  if (options_.keep_bodies) {
    request.parts = split_multipart(body, request.header("Content-Type").value_or(""));
    request.body = std::move(body);
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }

  const Action action = next_action();
  switch (action.kind) {
    case Action::Kind::reply: {
      std::string reply = "HTTP/1.1 " + std::to_string(action.status) + " Scripted\r\n";
      reply += "Content-Type: " + action.content_type + "\r\n";
      reply += "Content-Length: " + std::to_string(action.body.size()) + "\r\n";
      reply += "Connection: close\r\n\r\n";
      reply += action.body;
      connection.send_all(reply);
      break;
    }
    case Action::Kind::stream: {
      std::string head = "HTTP/1.1 " + std::to_string(action.status) + " Scripted\r\n";
      head += "Content-Type: " + action.content_type + "\r\n";
      head += "Connection: close\r\n\r\n";
      if (connection.send_all(head) < head.size()) break;
      std::uint64_t sent = connection.send_all(action.body);
      const std::string blanks(64 * 1024, ' ');
      for (std::uint64_t left = sent == action.body.size() ? action.stream_bytes : 0; left > 0;) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, blanks.size()));
        const std::size_t done = connection.send_all(std::string_view(blanks).substr(0, size));
        sent += done;
        if (done < size) break;
        left -= done;
      }
      std::lock_guard lock(mutex_);
      streamed_bytes_ += sent;
      break;
    }
    case Action::Kind::stall:
      connection.wait_for_close();
      break;
    case Action::Kind::hang_up:
      break;
  }
}

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    fail("bind");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace tessaro::testing
