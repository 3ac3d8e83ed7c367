// The administrator's assistant conversations: chat sessions and their
// messages. Message contents are the web interface's own text; the server
// stores them as they come.
#include "internal/server/assistant/assistant.h"

#include <string>

#include "internal/base/strings.h"
#include "internal/server/core.h"
#include "internal/server/respond.h"
#include "internal/store/store.h"

namespace varnok::server {

namespace {

// Shared by creating a session and renaming one. The title is not checked here, so an empty one
// reaches the store as it is.
struct titleBody {
  std::string title;
  base::Status FromJson(const base::Json& j) { return base::DecodeObject(j, {{"title", title}}); }
};

// Shared by appending and editing. An edit reads only the content; a role sent with it is ignored
// and the stored one stays.
struct messageBody {
  std::string role, content;
  base::Status FromJson(const base::Json& j) { return base::DecodeObject(j, {{"role", role}, {"content", content}}); }
};

}  // namespace

void AssistantArea::handleAISessions(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() == "GET") {
    auto sessions = core.store.ListChatSessions();
    if (!sessions) return writeErr(w, 500, "查询会话失败");
    return writeJSON(w, 200, base::Json{{"sessions", base::JsonList(*sessions, base::EmptyList::kNull)}});
  }
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<titleBody>(r);
  if (!in) return writeErr(w, 400, "invalid JSON");
  auto session = core.store.CreateChatSession(in->title);
  if (!session) return writeErr(w, 500, "创建会话失败");
  writeJSON(w, 200, session->ToJson());
}

// Sorts the path after the prefix by its pieces: "7" is the session itself, "7/messages" its
// message list, "7/messages/42" one message.
void AssistantArea::handleAISessionItem(httpd::ResponseWriter& w, httpd::Request& r) {
  // substr throws if the path is shorter than the prefix, so the route must deliver only paths
  // that begin with it.
  auto pieces = splitPath(std::string_view(r.Path()).substr(std::string_view("/api/ai/sessions/").size()));
  if (pieces.empty()) return writeErr(w, 400, "invalid path");
  auto sessionID = base::ParseInt(pieces[0]);
  if (!sessionID) return writeErr(w, 400, "invalid session id");
  // The message routes branch off before the method is looked at, because their handlers accept
  // other methods than the session itself: a POST would be refused further down.
  if (pieces.size() == 2 && pieces[1] == "messages") return handleAISessionMessages(w, r, *sessionID);
  if (pieces.size() == 3 && pieces[1] == "messages") {
    auto messageID = base::ParseInt(pieces[2]);
    if (!messageID) return writeErr(w, 400, "invalid message id");
    // The message is found by its own id: the session in the path is not checked.
    return handleAISessionMessageItem(w, r, *messageID);
  }
  if (r.Method() == "PUT") {
    auto in = decodeBody<titleBody>(r);
    if (!in) return writeErr(w, 400, "invalid JSON");
    if (!core.store.UpdateChatSessionTitle(*sessionID, in->title)) return writeErr(w, 404, "会话不存在");
    return writeOK(w);
  }
  if (r.Method() == "DELETE") {
    if (!core.store.DeleteChatSession(*sessionID)) return writeErr(w, 404, "会话不存在");
    return writeOK(w);
  }
  writeMethodNotAllowed(w);
}

// Roles here are "user" and "ai", while the history of an agent run accepts "user" and
// "assistant". A client that feeds stored messages into a run has to translate the role first.
void AssistantArea::handleAISessionMessages(httpd::ResponseWriter& w, httpd::Request& r, int64_t sessionID) {
  if (r.Method() == "GET") {
    auto messages = core.store.ListChatMessages(sessionID);
    if (!messages) return writeErr(w, 500, "查询消息失败");
    return writeJSON(w, 200, base::Json{{"messages", base::JsonList(*messages, base::EmptyList::kNull)}});
  }
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<messageBody>(r);
  if (!in || (in->role != "user" && in->role != "ai")) return writeErr(w, 400, "role must be user or ai");
  // Trimming serves the check only: a text of nothing but blanks is refused, while any other is
  // stored with its blanks intact.
  if (base::TrimSpace(in->content).empty()) return writeErr(w, 400, "content is required");
  auto id = core.store.AppendChatMessage(sessionID, in->role, in->content);
  if (!id) return writeErr(w, 404, "会话不存在");
  // The new id goes back to the browser, which needs it in the path to edit this message later.
  writeJSON(w, 200, base::Json{{"id", *id}});
}

void AssistantArea::handleAISessionMessageItem(httpd::ResponseWriter& w, httpd::Request& r, int64_t messageID) {
  if (r.Method() != "PUT") return writeMethodNotAllowed(w);
  auto in = decodeBody<messageBody>(r);
  if (!in || base::TrimSpace(in->content).empty()) return writeErr(w, 400, "content is required");
  if (!core.store.UpdateChatMessage(messageID, in->content)) return writeErr(w, 404, "消息不存在");
  writeOK(w);
}

}  // namespace varnok::server
