// Publication through a fake review service: drafts, refusals, receipts,
// lost answers and their retries, status queries and the try-lock.
#include <future>

#include <gtest/gtest.h>

#include "internal/crypto/sealer.h"
#include "internal/server/plugins/routes_testing.h"
#include "internal/store/store.h"

namespace varnok::server {
namespace {

using fakepublisher::FakeAnswer;
using testing::Response;

// The value of one plain field of a multipart body.
std::string field(const std::string& body, const std::string& name) {
  // The blank line must follow the name directly, so the file part, which has more after its name,
  // is never matched. The value ends at the next line break.
  const std::string head = "name=\"" + name + "\"\r\n\r\n";
  auto at = body.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  return body.substr(at, body.find("\r\n", at) - at);
}

// The file part of a multipart body, without the boundary that ends it.
std::string filePart(const std::string& body) {
  // Starts at the file name, so a comparison covers the name, the part's headers and the package's
  // bytes. Meant for whole uploads only: without a file part, substr would throw.
  const auto from = body.find("filename=");
  return body.substr(from, body.rfind("\r\n--") - from);
}

// A JSON answer of the review service. extra is pasted in before the closing brace, so it has to
// bring its own leading comma.
std::string receipt(const std::string& status, const std::string& id = "S-1", const std::string& extra = "") {
  return "{\"submission_id\":\"" + id + "\",\"status\":\"" + status + "\"" + extra + "}";
}

class Publication : public PublisherTest {
 protected:
  void SetUp() override {
    auto r = admin.Post("/api/plugins", R"({"name":"Pub","description":"d","code":"<p>pub</p>"})");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // id.
    ASSERT_EQ(r.status, 200);
    id = r.Json()["id"];
  }
  // Publishes the fixture's plugin. The values are pasted into the JSON without escaping, so they
  // must not hold quotes or backslashes.
  Response publish(const std::string& marketID, const std::string& version, bool confirmed = true) {
    return admin.Post("/api/plugins/publish", "{\"plugin_id\":\"" + id + "\",\"market_id\":\"" + marketID +
                                                  "\",\"version\":\"" + version + "\",\"confirmed\":" +
                                                  (confirmed ? "true" : "false") + "}");
  }
  // A GET answers from the stored record; a POST makes the server ask the review service.
  Response status(const std::string& method = "GET") { return admin.Do(method, "/api/plugins/publication?plugin_id=" + id); }
  // The fake keeps status queries in the same list, so the uploads are picked out by their target,
  // in the order they came.
  std::vector<fakepublisher::FakeRequest> uploads() {
    std::vector<fakepublisher::FakeRequest> out;
    for (auto& r : fake.Requests()) {
      if (r.target == "/main/submit.php") out.push_back(std::move(r));
    }
    return out;
  }
  // Reads the record past the routes, which do not show the token or the request id; "" when
  // nothing is stored.
  std::string stored() { return h.store->GetSetting("plugin_publication:" + id).value().value_or(""); }
  std::string id;
};

TEST_F(Publication, DraftReceiptAndReview) {
  EXPECT_EQ(status().body, "{\"market_id\":\"" + id + "\",\"version\":\"1.0.0\",\"status\":\"draft\"}\n");
  // Without a record a POST has nothing to ask about and answers the draft as well.
  EXPECT_EQ(status("POST").Json()["status"], "draft");

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::string terms = "请确认发布须知，并填写有效的固定市场标识和版本号";
  // The first three bodies each break one rule: the missing consent, a capital letter in the
  // market id, a version of two numbers. The last one is well formed, so it gets past those checks
  // and fails on the unknown plugin with 404.
  const Case refused[] = {
      {R"({"plugin_id":")" + id + R"(","market_id":"pub","version":"1.0.0","confirmed":false})", 400, terms},
      {R"({"plugin_id":")" + id + R"(","market_id":"Pub","version":"1.0.0","confirmed":true})", 400, terms},
      {R"({"plugin_id":")" + id + R"(","market_id":"pub","version":"1.0","confirmed":true})", 400, terms},
      {"not json", 400, terms},
      {R"({"plugin_id":"plg-none","market_id":"pub","version":"1.0.0","confirmed":true})", 404, "请先保存插件"},
  };
  for (const auto& c : refused) {
    auto r = admin.Post("/api/plugins/publish", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(errorOf(r), c.error);
  }
  EXPECT_TRUE(uploads().empty());

  fake.Answer("/main/submit.php", {.status = 200, .body = receipt("pending")});
  auto sent = publish("pub", "1.0.0");
  ASSERT_EQ(sent.status, 201) << sent.body;
  // The receipt held only an id and a status; the market id and the version in the answer are the
  // ones from the request.
  EXPECT_EQ(sent.body, "{\"submission_id\":\"S-1\",\"market_id\":\"pub\",\"version\":\"1.0.0\",\"status\":\"pending\"}\n");
  auto up = uploads();
  ASSERT_EQ(up.size(), 1u);
  const std::string requestID = field(up[0].body, "request_id"), token = field(up[0].body, "status_token");
  EXPECT_EQ(requestID.size(), 32u);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(up[0].contentType.starts_with("multipart/form-data; boundary="));
  EXPECT_NE(up[0].body.find("name=\"file\"; filename=\"pub.zip\"\r\nContent-Type: application/octet-stream"),
            std::string::npos);
  // The token is kept sealed.
  const auto rec = base::ParseJSON(stored()).value();
  EXPECT_EQ(rec["request_id"], requestID);
  EXPECT_NE(rec["token"], token);
  EXPECT_EQ(h.crypto->Decrypt(rec["token"].get<std::string>()).value(), token);

  // While a submission is pending, a higher version does not help either.
  EXPECT_EQ(errorOf(publish("pub", "1.0.1")), "已有稿件等待审核，请先查询审核状态");

  // The status query carries the token; an approval fixes the market id.
  fake.Answer("/main/status.php",
              {.body = receipt("approved", "S-1", R"(,"market_id":"pub-final","version":"1.0.0","message":"欢迎")")});
  auto approved = status("POST");
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.body,
            "{\"submission_id\":\"S-1\",\"market_id\":\"pub-final\",\"version\":\"1.0.0\",\"status\":\"approved\","
            "\"message\":\"欢迎\"}\n");
  // The status query was the last request the fake received. Its submission id is the one from the
  // receipt and no longer the request id.
  auto query = fake.Requests().back();
  EXPECT_EQ(query.contentType, "application/json");
  EXPECT_EQ(query.body, "{\"status_token\":\"" + token + "\",\"submission_id\":\"S-1\"}");
  // The verdict was stored, so a plain GET now repeats it without asking the service.
  EXPECT_EQ(status().body, approved.body);

  // The approval replaced "pub" by "pub-final", so the id used for the first submission is now
  // refused, even with a higher version. With the right id, the approved 1.0.0 is not high enough.
  EXPECT_EQ(errorOf(publish("pub", "1.1.0")), "投稿市场标识已固定，不能修改");
  EXPECT_EQ(errorOf(publish("pub-final", "1.0.0")), "更新投稿需要更高的版本号");
  fake.Answer("/main/submit.php", {.status = 201, .body = receipt("pending", "S-2")});
  auto next = publish("pub-final", "1.1.0");
  ASSERT_EQ(next.status, 201) << next.body;
  // After an approval the next version is a submission of its own with a new request id; only a
  // retry repeats the old one.
  EXPECT_NE(field(uploads().back().body, "request_id"), requestID);

  // Answers of the status query that are not a verdict on this submission.
  const Case badStatus[] = {
      {receipt("done", "S-2"), 502, "审核状态响应无效"},
      {receipt("pending", "S-9"), 502, "审核状态响应无效"},
      {receipt("pending", "S-2", ",\"message\":\"" + std::string(2001, 'm') + "\""), 502, "审核状态响应无效"},
      {receipt("approved", "S-2", R"(,"market_id":"pub-final","version":"9.9.9")"), 502, "审核通过的标识或版本无效"},
  };
  // "done" is no review status, S-9 is another submission, 2,001 characters are one too many, and
  // 9.9.9 is not the 1.1.0 that was submitted. The GET after the loop shows that none of them
  // touched the stored "pending".
  for (const auto& c : badStatus) {
    fake.Answer("/main/status.php", {.body = c.body});
    auto r = status("POST");
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(errorOf(r), c.error);
  }
  EXPECT_EQ(status().Json()["status"], "pending");
}

TEST_F(Publication, ALostAnswerIsRetriedWithTheSameSubmission) {
  // The upload's answer breaks off: the outcome is unknown.
  fake.Answer("/main/submit.php", {.body = receipt("pending"), .breakAfter = 3});
  auto lost = publish("pub", "1.0.0");
  // The caller sees a failure, yet the record stored before the upload stays, and the state below
  // comes from it.
  EXPECT_EQ(lost.status, 502);
  EXPECT_EQ(errorOf(lost), "投稿服务响应中断或过大；请重试");
  auto unknown = status().Json();
  EXPECT_EQ(unknown["status"], "unknown");
  const std::string requestID = field(uploads().at(0).body, "request_id");
  EXPECT_EQ(unknown["submission_id"], requestID);
  // Until a receipt comes, the request id stands for the submission.
  EXPECT_EQ(errorOf(status("POST")), "投稿服务尚未部署或暂不可用");
  // The server did ask the service, although no receipt had ever come: the stored submission id
  // was not empty.
  EXPECT_NE(fake.Requests().back().body.find("\"submission_id\":\"" + requestID + "\""), std::string::npos);

  // 503 and an invalid receipt leave it unknown too.
  fake.Answer("/main/submit.php", {.status = 503, .body = "busy"});
  // A 503 is no outright refusal. The two receipts after it fail for their content: one approves
  // 2.0.0 where 1.0.0 was sent, the other has an id that holds a line break once the JSON is
  // decoded.
  EXPECT_EQ(errorOf(publish("pub", "1.0.0")), "投稿服务返回 HTTP 503");
  fake.Answer("/main/submit.php", {.body = receipt("approved", "S-1", R"(,"market_id":"pub","version":"2.0.0")")});
  EXPECT_EQ(errorOf(publish("pub", "1.0.0")), "审核回执无效");
  fake.Answer("/main/submit.php", {.body = "{\"submission_id\":\"a\\nb\",\"status\":\"pending\"}"});
  EXPECT_EQ(errorOf(publish("pub", "1.0.0")), "投稿回执无效，请重试同一份稿件");
  EXPECT_EQ(status().Json()["status"], "unknown");

  // Only the same package may go again: another file, version or market id is refused.
  ASSERT_EQ(admin.Put("/api/plugins/" + id + "/file?path=extra.js", "x").status, 200);
  // The extra file changes the package and so its hash. After the file is deleted the package is
  // the old one again, but the version 1.0.1 changes it too.
  EXPECT_EQ(errorOf(publish("pub", "1.0.0")), "上次投稿结果尚未确认，请恢复原稿重试以取得回执，再提交修改");
  ASSERT_EQ(admin.Delete("/api/plugins/" + id + "/file?path=extra.js").status, 200);
  EXPECT_EQ(errorOf(publish("pub", "1.0.1")), "上次投稿结果尚未确认，请恢复原稿重试以取得回执，再提交修改");
  // Another market id is caught by the fixed id in the record, a check that comes before the
  // comparison of the hashes, hence the different message.
  EXPECT_EQ(errorOf(publish("other", "1.0.0")), "投稿市场标识已固定，不能修改");

  // The retry repeats the ids, and a receipt settles it.
  fake.Answer("/main/submit.php", {.status = 201, .body = receipt("pending", "S-7")});
  auto settled = publish("pub", "1.0.0");
  ASSERT_EQ(settled.status, 201) << settled.body;
  auto up = uploads();
  // Five uploads are on record: the lost one, the 503, the two invalid receipts and the settled
  // one. The publishes refused in between sent nothing.
  for (const auto& u : up) {
    EXPECT_EQ(field(u.body, "request_id"), requestID);
    EXPECT_EQ(field(u.body, "status_token"), field(up[0].body, "status_token"));
  }
  // Byte for byte the same package every time.
  EXPECT_EQ(filePart(up.front().body), filePart(up.back().body));
  // Guards the comparison above, which two nearly empty parts would pass as well.
  EXPECT_GT(filePart(up.front().body).size(), 100u);
  EXPECT_EQ(status().Json()["submission_id"], "S-7");
}

TEST_F(Publication, RefusedUploadsFailAFreshSubmissionOnly) {
  fake.Answer("/main/submit.php", {.status = 404, .body = "{\"error\":\"ignored\"}"});
  auto r = publish("pub", "1.0.0");
  // The service's 404 reaches the caller as 502, since the failure is not in the caller's request.
  // The text in the 404's body is not used, while the 422 below passes its text on.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(errorOf(r), "投稿服务尚未部署或暂不可用");
  EXPECT_EQ(status().body,
            "{\"submission_id\":\"" + field(uploads().at(0).body, "request_id") +
                "\",\"market_id\":\"pub\",\"version\":\"1.0.0\",\"status\":\"failed\",\"message\":\"投稿服务尚未部署或暂不可用\"}\n");
  // After a failure a new submission gets new ids.
  fake.Answer("/main/submit.php", {.status = 422, .body = "{\"error\":\"包太大\"}"});
  EXPECT_EQ(errorOf(publish("pub", "1.0.0")), "包太大");
  auto up = uploads();
  ASSERT_EQ(up.size(), 2u);
  // A failed attempt is closed, so the second upload counts as fresh, and a 422 can mark it
  // "failed" again.
  EXPECT_NE(field(up[0].body, "request_id"), field(up[1].body, "request_id"));
  EXPECT_EQ(status().Json()["message"], "包太大");
  // 409 means the service may hold it: unknown, not failed.
  fake.Answer("/main/submit.php", {.status = 409, .body = "{}"});
  EXPECT_EQ(errorOf(publish("pub", "1.0.0")), "投稿服务返回 HTTP 409");
  // The record stays as it was saved before the upload, since a 409 is left out of the statuses
  // that mark a failure.
  EXPECT_EQ(status().Json()["status"], "unknown");
}

TEST_F(Publication, OnePublicationRequestAtATime) {
  fake.Answer("/main/submit.php", {.body = receipt("pending"), .delay = std::chrono::milliseconds(1500)});
  // Runs in its own thread because the call returns only once the delayed answer has come.
  auto slow = std::async(std::launch::async, [this] { return publish("pub", "1.0.0"); });
  // Once the upload is on its way, other publication requests are turned away.
  for (int i = 0; i < 500 && uploads().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(uploads().empty());
  // Even a GET that would only read the record is turned away.
  for (const auto& method : {"GET", "POST"}) {
    auto r = status(method);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(errorOf(r), "正在处理投稿，请稍后重试");
  }
  auto again = publish("pub", "1.0.0");
  EXPECT_EQ(errorOf(again), "正在处理投稿，请稍后重试");
  // The plugin lock is not held meanwhile.
  EXPECT_EQ(admin.Get("/api/plugins").status, 200);
  // The requests turned away did not disturb the upload under way: it ends with its receipt, and
  // the record holds it.
  EXPECT_EQ(slow.get().status, 201);
  EXPECT_EQ(status().Json()["status"], "pending");
  // The plugin is looked up before the record, so an unknown id gets this refusal and not a draft.
  EXPECT_EQ(errorOf(admin.Get("/api/plugins/publication?plugin_id=plg-none")), "本地插件不存在");
  EXPECT_EQ(admin.Put("/api/plugins/publication?plugin_id=" + id, "").status, 405);
  EXPECT_EQ(admin.Get("/api/plugins/publish").status, 405);
}

}  // namespace
}  // namespace varnok::server
