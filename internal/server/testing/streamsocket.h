// A browser's socket on one of the console's output streams (terminals,
// interactive plugin runs): binary frames carry the output, text frames the
// control messages.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/httpd/testclient.h"
#include "internal/server/testing/apptest.h"

namespace varnok::server::testing {

// The client's cookies as a header line of an upgrade request ("" for none).
inline std::string CookieLine(const Client& c) {
  std::string value = c.CookieHeader();
  return value.empty() ? "" : "Cookie: " + value + "\r\n";
}

// What the socket was answered and what it received. Reads give up after
// 10 s without a frame.
class StreamSocket {
 public:
  StreamSocket(int port, const std::string& target, const std::string& headers = "") : conn(port) {
    auto hs = conn.WebSocketHandshake(target, headers);
    if (!hs) return;
    status = hs->status;
    body = hs->body;
  }

  // Reads frames until the output holds want; false when the socket ended
  // or nothing came in time.
  bool waitFor(std::string_view want) {
    return waitUntil([&](const std::string& out) { return out.find(want) != std::string::npos; });
  }
  // Reads frames until what came in satisfies done; false when the socket
  // ended or nothing came in time.
  template <class Pred>
  bool waitUntil(Pred done) {
    while (!done(output)) {
      if (!readOne()) return false;
    }
    return true;
  }
  // Reads until the server ends the socket; true when it did.
  bool waitEnd() {
    while (readOne()) {
    }
    return ended;
  }
  void type(std::string_view keys) { conn.SendFrame(2, keys); }
  void text(std::string_view frame) { conn.SendFrame(1, frame); }
  void resize(int cols, int rows) {
    text(base::EncodeJSONCompact(base::Json{{"type", "resize"}, {"cols", cols}, {"rows", rows}}));
  }
  void close() { conn.Close(); }
  // The last text frame, "" when none came.
  std::string last() const { return texts.empty() ? "" : texts.back(); }

  int status = 0;
  std::string body;    // the HTTP answer when the upgrade was refused
  std::string output;  // every binary frame, joined
  std::vector<std::string> texts;
  bool ended = false;            // the server closed the socket
  bool binaryAfterText = false;  // an output frame came after a control frame
  httpd::httptest::Conn conn;

 protected:
  // Reads one frame; false when the socket ended or nothing came in time.
  bool readOne() {
    using namespace std::chrono_literals;
    auto m = conn.ReadMessage();
    if (!m || m->opcode == 8) {
      ended = m.has_value() || conn.WaitClosed(100ms);
      return false;
    }
    if (m->opcode == 2) {
      output += m->payload;
      if (!texts.empty()) binaryAfterText = true;
    }
    if (m->opcode == 1) texts.push_back(m->payload);
    return true;
  }
};

}  // namespace varnok::server::testing
