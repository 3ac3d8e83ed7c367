// The submission package, the submission record and the upload body.
#include "internal/plugins/publication.h"

#include <set>

#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/plugins/files_internal.h"
#include "internal/plugins/market.h"
#include "internal/plugins/package_internal.h"
#include "internal/plugins/plugins.h"
#include "internal/plugins/repo_internal.h"
#include "internal/plugins/zip_internal.h"

namespace varnok::plugins {

namespace {

// plugin.json as submitted: only what the market shows, nothing local.
base::Result<std::string> submittedMeta(std::string_view text, std::string_view id, std::string_view marketID,
                                        std::string_view version) {
  // The id in the metadata must be the plugin's own, although the submitted copy no longer carries
  // it.
  auto p = decodePlugin(text);
  if (!p || p->id != id) return base::Fail("插件元数据不合法");
  // The trimmed name is only measured; the package carries the name as stored.
  const std::string_view name = base::TrimSpace(p->name);
  if (name.empty() || CharCount(name) > kMaxNameChars || CharCount(p->description) > kMaxDescriptionChars) {
    return base::Fail("插件元数据不合法");
  }
  return base::EncodeJSONCompact(
      base::Json{{"market_id", marketID}, {"version", version}, {"name", p->name}, {"description", p->description}});
}

}  // namespace

// Walks the folder once and stops at the first entry that breaks a rule. The archive is gathered
// in memory, so a refusal hands out no partial package and the plugin's own files stay untouched.
base::Result<std::string> Repo::PublicationZip(std::string_view id, std::string_view marketID,
                                               std::string_view version) const {
  // The market id becomes the top folder of every archive path, so its form is settled before
  // anything is read.
  if (!IDValid(marketID) || !ValidMarketVersion(version)) return base::Fail("市场标识或版本不合法");
  auto folder = pluginDir(id);
  if (!folder) return base::Fail(folder.error());
  auto kind = entryKind(*folder);
  if (!kind) return base::Fail(notFound(kind.error()) ? ErrPluginNotFound : kind.error());
  // The plugin folder itself must be a real folder; the loop below only judges what lies inside
  // it.
  if (*kind != EntryKind::kDir) return base::Fail("插件目录不允许链接");

  auto entries = walkTree(*folder);
  if (!entries) return base::Fail(entries.error());
  ZipWriter zw;
  std::set<std::string> seen;
  size_t count = 0, total = 0;
  bool hasMeta = false, hasPage = false;
  for (const auto& e : *entries) {
    // Folders count too, since the kind is looked at later: the 1,024th entry passes and the
    // 1,025th is refused.
    if (++count > kMaxArchiveEntries) return base::Fail(fmt::format("插件文件数量超过 {} 上限", kMaxArchiveEntries));
    for (const auto& seg : base::Split(e.rel, "/")) {
      if (!portableSegment(seg)) return base::Fail("插件包含不支持的文件路径");
    }
    // The whole relative path is folded, so "img/A.png" after "img/a.png" is refused. Folders
    // enter the set as well, which catches "Img" beside "img".
    if (!seen.insert(foldCase(e.rel)).second) return base::Fail("插件包含大小写重复路径");
    if (e.kind == EntryKind::kLink) return base::Fail("投稿不允许链接文件");
    if (e.kind == EntryKind::kDir) continue;
    if (e.kind != EntryKind::kFile) return base::Fail("投稿不允许特殊文件");
    auto data = readFile(*folder + "/" + e.rel, kMaxFileBytes);
    if (!data) return base::Fail(data.error());
    if (data->size() > kMaxFileBytes) return base::Fail(fmt::format("投稿单文件不能超过 {}", BoundText(kMaxFileBytes)));
    // Only the top-level file is rewritten, and before its size is added, so the total counts the
    // bytes that are submitted. A "sub/plugin.json" goes in unchanged.
    if (e.rel == "plugin.json") {
      auto meta = submittedMeta(*data, id, marketID, version);
      if (!meta) return base::Fail(meta.error());
      *data = std::move(*meta);
      hasMeta = true;
    }
    if (e.rel == "index.html") hasPage = !base::TrimSpace(*data).empty();
    total += data->size();
    // Tested before Add, so no more than 32 MiB of file data reaches the writer.
    if (total > kMaxArchiveBytes) return base::Fail(fmt::format("投稿解压大小不能超过 {}", BoundText(kMaxArchiveBytes)));
    if (auto st = zw.Add(std::string(marketID) + "/" + e.rel, *data); !st) return base::Fail(st.error());
  }
  // A missing file and a blank page both end here, because the flags are set only inside the loop.
  if (!hasMeta || !hasPage) return base::Fail("投稿需要 plugin.json 和非空 index.html");
  auto zip = zw.Finish();
  if (!zip) return base::Fail(zip.error());
  if (zip->size() > kMaxPackageBytes) return base::Fail(fmt::format("投稿 ZIP 不能超过 {}", BoundText(kMaxPackageBytes)));
  return zip;
}

base::Json PublicationView::ToJson() const {
  base::Json j = base::Json::object();
  if (!submissionID.empty()) j["submission_id"] = submissionID;
  j["market_id"] = marketID;
  j["version"] = version;
  j["status"] = status;
  if (!message.empty()) j["message"] = message;
  return j;
}

// The keys must stay those that ToJson writes, since saved records are read back through them.
base::Status PublicationView::FromJson(const base::Json& j) {
  return base::DecodeObject(j, {{"submission_id", submissionID},
                                {"market_id", marketID},
                                {"version", version},
                                {"status", status},
                                {"message", message}});
}

// The view keeps an object of its own, so that an answer made from the view alone carries no
// request id, token or hash.
base::Json PublicationRecord::ToJson() const {
  return base::Json{{"view", view.ToJson()}, {"request_id", requestID}, {"token", token}, {"sha256", sha256}};
}

base::Status PublicationRecord::FromJson(const base::Json& j) {
  return base::DecodeObject(j, {{"view", view}, {"request_id", requestID}, {"token", token}, {"sha256", sha256}});
}

std::string PublicationKey(std::string_view pluginID) { return "plugin_publication:" + std::string(pluginID); }

// Compared byte for byte. "draft", "unknown" and "failed" give false, although a view may hold
// them.
bool ReviewStatusValid(std::string_view status) {
  return status == "pending" || status == "approved" || status == "rejected";
}

base::Result<SubmissionBody> BuildSubmission(std::string_view requestID, std::string_view token,
                                             std::string_view marketID, std::string_view package) {
  // The package goes into the body unescaped, so the boundary is random to keep it from turning up
  // among those bytes.
  auto boundary = base::RandomHex(30);
  if (!boundary) return base::Fail(boundary.error());
  const std::string dash = "--" + *boundary;
  SubmissionBody out{.contentType = "multipart/form-data; boundary=" + *boundary};
  // Each call leaves the body at the end of a line, which the next delimiter needs in front of it.
  auto field = [&](std::string_view name, std::string_view value) {
    out.body += dash + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
    out.body.append(value).append("\r\n");
  };
  // Room for the package plus 1,024 bytes of headers and fields, to spare copying a large body as
  // it grows.
  out.body.reserve(package.size() + 1024);
  field("request_id", requestID);
  field("status_token", token);
  // The id is put between the quotes as given, so it must hold no quote or line break; one that
  // passes IDValid holds neither.
  out.body += dash + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::string(marketID) +
              ".zip\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  // The line break before the closing delimiter belongs to the delimiter, so the file part is
  // exactly the package. The two extra dashes end the body.
  out.body.append(package).append("\r\n" + dash + "--\r\n");
  return out;
}

}  // namespace varnok::plugins
