// Publication: submitting a plugin to the review service and following its
// review. Nothing is sent before the record naming the attempt is stored,
// and the record leaves "unknown" only on a valid receipt or status answer,
// or when the service refused a fresh upload outright; so an upload whose
// outcome is uncertain can always be retried with the same ids.
#include "internal/server/plugins/plugins.h"

#include <optional>

#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/crypto/sealer.h"
#include "internal/plugins/market.h"
#include "internal/plugins/publication.h"
#include "internal/server/core.h"
#include "internal/server/respond.h"
#include "internal/store/store.h"

namespace varnok::server {

namespace {

// Enough for the ids, the version and the flag: the package itself is built from the repository
// and never comes with the request.
constexpr size_t kPublishBodyLimit = 4096;

// The body of a publish request. confirmed starts out false, so only a body that sets it to true
// gets past the check in handlePluginPublish.
struct publishRequest {
  std::string pluginID;
  std::string marketID;
  std::string version;
  bool confirmed = false;
  base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(
        j, {{"plugin_id", pluginID}, {"market_id", marketID}, {"version", version}, {"confirmed", confirmed}});
  }
};

// A submission's stored record; nullopt when the plugin was never submitted.
// The token comes back unsealed (a token stored in clear is used as it is).
base::Result<std::optional<plugins::PublicationRecord>> readPublication(Core& core, const std::string& pluginID) {
  // A failing store or an unreadable record is an error, kept apart from "never submitted",
  // because the callers would otherwise start a new submission over an existing one.
  auto text = core.store.GetSetting(plugins::PublicationKey(pluginID));
  if (!text) return base::Fail(text.error());
  if (!*text) return std::optional<plugins::PublicationRecord>();
  auto rec = base::DecodeJSON<plugins::PublicationRecord>(**text);
  if (!rec) return base::Fail(rec.error());
  // Without a request id the record names no attempt that could be retried or asked about, so it
  // counts as none.
  if (rec->requestID.empty()) return std::optional<plugins::PublicationRecord>();
  if (auto clear = core.crypto.Decrypt(rec->token)) rec->token = std::move(*clear);
  return std::optional<plugins::PublicationRecord>(std::move(*rec));
}

// Stores the record with its token sealed.
base::Status savePublication(Core& core, const std::string& pluginID, plugins::PublicationRecord rec) {
  // rec is a copy, so sealing it leaves the caller's token in clear, which handlePluginPublish
  // still needs for the upload after saving. If sealing fails, nothing is stored.
  auto sealed = core.crypto.Encrypt(rec.token);
  if (!sealed) return base::Fail(sealed.error());
  rec.token = std::move(*sealed);
  return core.store.SetSetting(plugins::PublicationKey(pluginID), base::EncodeJSONCompact(rec.ToJson()));
}

// A reply of the review service read as a view; nullopt when it is none.
std::optional<plugins::PublicationView> replyView(const std::string& body) {
  auto v = base::DecodeJSON<plugins::PublicationView>(body);
  if (!v || !plugins::ReviewStatusValid(v->status)) return std::nullopt;
  return std::move(*v);
}

// Whether an approval names a market id and the version that was asked for.
bool approvalValid(const plugins::PublicationView& reply, const std::string& version) {
  return plugins::IDValid(reply.marketID) && reply.version == version;
}

}  // namespace

void PluginsArea::handlePluginPublication(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "GET" && r.Method() != "POST") return writeMethodNotAllowed(w);
  const std::string id = r.Query("plugin_id");
  plugins::Plugin plugin;
  {
    // The metadata is copied out under the lock and the lock is released before publicationMu is
    // tried, which keeps to the order publicationMu before pluginMu.
    std::scoped_lock lock(pluginMu);
    auto meta = repo.Meta(id);
    if (!meta) return writeErr(w, 404, "本地插件不存在");
    plugin = std::move(*meta);
  }
  // Tried and not waited for: an upload may hold it for as long as the service takes, and a GET is
  // turned away then as well.
  std::unique_lock busy(publicationMu, std::try_to_lock);
  if (!busy.owns_lock()) return writeErr(w, 409, "正在处理投稿，请稍后重试");
  auto stored = readPublication(core, id);
  if (!stored) return writeErr(w, 500, "读取投稿回执失败");
  if (!*stored) {
    // Nothing submitted yet, so both methods answer a proposal without asking the service: the
    // plugin's own id where it has no market id, and 1.0.0 where it has no version.
    plugins::PublicationView draft{.marketID = plugin.marketID.empty() ? plugin.id : plugin.marketID,
                                   .version = plugin.version.empty() ? "1.0.0" : plugin.version,
                                   .status = "draft"};
    return writeJSON(w, 200, draft.ToJson());
  }
  plugins::PublicationRecord rec = std::move(**stored);
  if (r.Method() == "GET") return writeJSON(w, 200, rec.view.ToJson());

  if (rec.view.submissionID.empty()) return writeErr(w, 409, "尚未取得回执，请重试提交同一份稿件");
  // After an upload with an unknown outcome the submission id is still the request id, so this
  // query can also find a submission whose receipt was lost.
  const std::string query =
      base::EncodeJSONCompact(base::Json{{"status_token", rec.token}, {"submission_id", rec.view.submissionID}});
  auto reply = plugins::PostReview(r.Context(), options.client, options.publisher + "/main/status.php",
                                   "application/json", query);
  if (!reply) return writeErr(w, 502, reply.error().error.Message());
  auto view = replyView(reply->body);
  // The reply must be about the submission that was asked for, with a message of at most 2,000
  // characters. Each refusal from here on returns before the save, so the stored state stays as it
  // was.
  if (!view || view->submissionID != rec.view.submissionID || plugins::CharCount(view->message) > 2000) {
    return writeErr(w, 502, "审核状态响应无效");
  }
  if (view->status == "approved") {
    if (!approvalValid(*view, rec.view.version)) return writeErr(w, 502, "审核通过的标识或版本无效");
    // The service may approve under another market id than the one asked for. Storing it here
    // makes it the fixed id for the next publish: after "pub" was approved as "pub-final", only
    // "pub-final" is accepted.
    rec.view.marketID = view->marketID;
  }
  rec.view.status = view->status;
  rec.view.message = view->message;
  if (!savePublication(core, id, rec)) return writeErr(w, 500, "保存审核状态失败，请重新查询");
  writeJSON(w, 200, rec.view.ToJson());
}

void PluginsArea::handlePluginPublish(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto in = decodeBody<publishRequest>(r, kPublishBodyLimit);
  if (!in || !in->confirmed || !plugins::IDValid(in->marketID) || !plugins::ValidMarketVersion(in->version)) {
    return writeErr(w, 400, "请确认发布须知，并填写有效的固定市场标识和版本号");
  }
  // Held until the answer is written, across the package and the upload.
  std::unique_lock busy(publicationMu, std::try_to_lock);
  if (!busy.owns_lock()) return writeErr(w, 409, "正在处理投稿，请稍后重试");

  plugins::Plugin plugin;
  std::string package;
  {
    // The package is built in memory under the plugin lock, so the upload can run without it. Meta
    // comes first, and its error is passed on as the zip's, so one check tells a missing plugin
    // (404) from a package that cannot be made (400).
    std::scoped_lock lock(pluginMu);
    auto meta = repo.Meta(in->pluginID);
    base::Result<std::string> zip = meta ? repo.PublicationZip(in->pluginID, in->marketID, in->version)
                                         : base::Result<std::string>(base::Fail(meta.error()));
    if (!zip) {
      if (zip.error().Is(plugins::ErrPluginNotFound)) return writeErr(w, 404, "请先保存插件");
      return writeErr(w, 400, zip.error().Message());
    }
    plugin = std::move(*meta);
    package = std::move(*zip);
  }
  auto stored = readPublication(core, in->pluginID);
  if (!stored) return writeErr(w, 500, "读取投稿回执失败");
  const std::optional<plugins::PublicationRecord>& prev = *stored;
  const std::string prevStatus = prev ? prev->view.status : "";
  if (prevStatus == "pending") return writeErr(w, 409, "已有稿件等待审核，请先查询审核状态");
  // The id in the record goes before the one in the plugin, as an approval may have changed it.
  // With neither, the administrator's choice stands.
  const std::string& fixedID = prev && !prev->view.marketID.empty() ? prev->view.marketID : plugin.marketID;
  if (!fixedID.empty() && fixedID != in->marketID) return writeErr(w, 409, "投稿市场标识已固定，不能修改");
  // After 1.0.0 was approved, 1.0.0 is refused and 1.1.0 passes. A failed submission may use its
  // version again, unless the plugin itself already carries that version or a higher one.
  if ((prevStatus == "approved" && !plugins::MarketVersionNewer(in->version, prev->view.version)) ||
      (!plugin.version.empty() && !plugins::MarketVersionNewer(in->version, plugin.version))) {
    return writeErr(w, 409, "更新投稿需要更高的版本号");
  }

  const std::string sha = crypto::Sha256Hex(package);
  const bool retry = prevStatus == "unknown";
  plugins::PublicationRecord rec;
  // The service may already hold the first upload, so only the identical package may follow, under
  // the ids it was sent with. This relies on PublicationZip giving the same bytes for the same
  // files, market id and version.
  if (retry) {
    if (prev->sha256 != sha) return writeErr(w, 409, "上次投稿结果尚未确认，请恢复原稿重试以取得回执，再提交修改");
    rec = *prev;
  } else {
    auto requestID = base::RandomHex(16);
    auto token = base::RandomHex(32);
    if (!requestID || !token) return writeErr(w, 500, "无法生成投稿凭据");
    // Until a receipt brings the service's own id, the request id stands in as submission id, so a
    // status query is possible even if no answer arrives.
    rec = plugins::PublicationRecord{
        .view = {.submissionID = *requestID, .marketID = in->marketID, .version = in->version, .status = "unknown"},
        .requestID = *requestID,
        .token = *token,
        .sha256 = sha};
  }
  // Stored before the upload: if the program stops in between, the next attempt finds the ids and
  // the hash. If saving fails, nothing has been sent.
  if (!savePublication(core, in->pluginID, rec)) return writeErr(w, 500, "保存投稿凭据失败，未上传");

  auto body = plugins::BuildSubmission(rec.requestID, rec.token, in->marketID, package);
  if (!body) return writeErr(w, 500, "创建投稿包失败");
  auto reply = plugins::PostReview(r.Context(), options.client, options.publisher + "/main/submit.php",
                                   body->contentType, body->body);
  if (!reply) {
    // On a fresh upload a 404 or 422 becomes "failed", which allows new ids next time. 408, 409
    // and 5xx leave "unknown", since the service may hold the upload. A retry stays "unknown" on
    // any status, because an earlier upload may have arrived.
    const long status = reply.error().status;
    if (!retry && status >= 400 && status <= 499 && status != 408 && status != 409) {
      // The service refused this upload outright: it never holds it.
      rec.view.status = "failed";
      rec.view.message = reply.error().error.Message();
      (void)savePublication(core, in->pluginID, rec);
    }
    return writeErr(w, 502, reply.error().error.Message());
  }
  auto view = replyView(reply->body);
  // The id is stored and sent back in later queries, so it must be 1 to 128 bytes long without
  // line breaks. The stored record is still "unknown" here, and the same package can go again.
  if (!view || view->submissionID.empty() || view->submissionID.size() > 128 ||
      view->submissionID.find_first_of("\r\n") != std::string::npos) {
    return writeErr(w, 502, "投稿回执无效，请重试同一份稿件");
  }
  rec.view.submissionID = view->submissionID;
  rec.view.status = view->status;
  rec.view.message.clear();
  if (view->status == "approved") {
    // rec has already been changed, but only in memory; returning before the save keeps "unknown"
    // in the store.
    if (!approvalValid(*view, in->version)) return writeErr(w, 502, "审核回执无效");
    rec.view.marketID = view->marketID;
  }
  if (!savePublication(core, in->pluginID, rec)) return writeErr(w, 500, "上传已响应但回执保存失败，请重试同一份稿件");
  writeJSON(w, 201, rec.view.ToJson());
}

}  // namespace varnok::server
