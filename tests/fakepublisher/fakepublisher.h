// A fake of the publisher's service for tests: an HTTPS server on 127.0.0.1
// with a certificate authority made for each run, answering each path with
// what the test tells it and recording every request.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnok::fakepublisher {

// How the fake answers one path.
struct FakeAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering (a slow service); the test's end cuts
  // the wait short.
  std::chrono::milliseconds delay{0};
  // Sends only this many bytes of the body, then closes (a broken answer).
  long breakAfter = -1;
};

// A request the fake received.
struct FakeRequest {
  std::string method;
  std::string target;
  std::string contentType;
  std::string body;
};

class FakePublisher {
 public:
  // Writes the CA certificate to dir/ca.pem; the server's certificate names
  // 127.0.0.1, localhost and market.test.
  explicit FakePublisher(const std::string& dir);
  ~FakePublisher();
  FakePublisher(const FakePublisher&) = delete;
  FakePublisher& operator=(const FakePublisher&) = delete;

  // "https://127.0.0.1:<port>" followed by path.
  [[nodiscard]] std::string URL(const std::string& path) const;
  [[nodiscard]] int Port() const { return port; }
  [[nodiscard]] const std::string& CAFile() const { return caFile; }

  // The answer for a path (query included); unknown paths answer 404.
  void Answer(const std::string& target, FakeAnswer a);
  // Every request so far, in order.
  [[nodiscard]] std::vector<FakeRequest> Requests();
  // Connections accepted so far (refused ones count too).
  [[nodiscard]] int Connections() const { return connections; }

 private:
  void serve(std::stop_token st);
  void handle(int fd, std::stop_token st);

  std::string caFile;
  void* ctx = nullptr;  // SSL_CTX, kept out of this header
  int listener = -1;
  int port = 0;
  std::atomic<int> connections = 0;
  std::mutex mu;
  std::map<std::string, FakeAnswer> answers;  // guarded by mu
  std::vector<FakeRequest> requests;          // guarded by mu
  std::vector<std::jthread> workers;          // one per connection; only the serve thread adds
  std::jthread loop;                          // last: joined first
};

}  // namespace varnok::fakepublisher
