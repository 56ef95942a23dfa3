#pragma once
// A real HTTP/1.1 server on 127.0.0.1 and an ephemeral port, run on a thread of its own, that
// answers each request with the next action of its script and records what it received:
// method, target, headers in order, the body and its multipart parts in order.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessaro::testing {

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t body_size = 0;
  // The body and its parts, unless the server discards bodies.
  std::string body;
  std::vector<Part> parts;

  // The first header of that name, in any case.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

struct Action {
  enum class Kind { reply, stall, hang_up, stream };
  Kind kind = Kind::reply;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // For `stream`: how many blanks may follow the body before the server gives up.
  std::uint64_t stream_bytes = 0;

  static Action reply(int status, std::string body, std::string content_type = "application/json") {
    return {Kind::reply, status, std::move(body), std::move(content_type)};
  }
  // Reads the request and never answers: the client's time-out ends the exchange.
  static Action stall() { return {Kind::stall, 0, {}, {}}; }
  // Reads the request and closes the connection without a word.
  static Action hang_up() { return {Kind::hang_up, 0, {}, {}}; }
  // Answers with a body of no announced length that starts with `head` and then streams
  // blanks until the client closes the connection, or until `bytes` of them have been sent.
  static Action stream(int status, std::string head, std::uint64_t bytes) {
    return {Kind::stream, status, std::move(head), "application/json", bytes};
  }
};

class ScriptedServer {
 public:
  struct Options {
    // Off for large uploads whose bytes only need counting.
    bool keep_bodies = true;
    // What requests get once the script has run out.
    Action fallback = Action::reply(599, R"({"message":"script exhausted"})");
  };

  explicit ScriptedServer(std::vector<Action> script = {});
  ScriptedServer(std::vector<Action> script, Options options);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;
  // What was received so far, in order.
  std::vector<Request> requests() const;
  // Bytes of reply bodies sent so far by `stream` actions.
  std::uint64_t streamed_bytes() const;

 private:
  void serve();
  void handle(int connection);
  Action next_action();

  Options options_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::deque<Action> script_;
  std::vector<Request> requests_;
  std::uint64_t streamed_bytes_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port();

}  // namespace tessaro::testing
