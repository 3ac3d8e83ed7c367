// Chunked uploads (start, chunks by offset, commit, cancel) and the editor's
// save in the chosen encoding.
#include <limits>

#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/server/core.h"
#include "internal/server/files/files.h"
#include "internal/server/files/files_internal.h"
#include "internal/server/respond.h"
#include "internal/sftp/encoding.h"
#include "internal/sftp/paths.h"

namespace varnok::server {

namespace {

// One chunk's bytes, held in memory once.
constexpr size_t kMaxChunkBytes = 16 * 1024 * 1024;
// The small fields of a chunk: only their first bytes count.
constexpr size_t kMaxOffsetText = 64;
constexpr size_t kMaxIDText = 128;
// The editor's save: the text in JSON.
constexpr size_t kMaxWriteBody = 5 * 1024 * 1024;

constexpr std::string_view kUploadGone = "上传会话不存在或已过期";
const base::Error errInvalidOffset = base::Error::Sentinel("invalid offset");

struct startBody {
  std::string path;
  // Absent is not 0: a start without it is refused.
  std::optional<int64_t> size;
  [[nodiscard]] base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"path", path}, {"size", size}});
  }
  [[nodiscard]] base::Status decodePaths() { return decodeSentPath(path); }
};

struct uploadIDBody {
  std::string uploadID;
  [[nodiscard]] base::Status FromJson(const base::Json& j) { return base::DecodeObject(j, {{"upload_id", uploadID}}); }
};

struct writeBody {
  std::string path, encoding;
  // Absent is not empty: a body without it saves nothing.
  std::optional<std::string> content;
  bool bom = false;
  [[nodiscard]] base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(j, {{"path", path}, {"content", content}, {"encoding", encoding}, {"bom", bom}});
  }
  [[nodiscard]] base::Status decodePaths() { return decodeSentPath(path); }
};

// Reads up to limit bytes of a part; whatever follows is left for NextPart
// to skip. `more` tells whether the part went on past limit.
base::Result<std::string> readPart(httpd::MultipartPart& part, size_t limit, bool* more = nullptr,
                                   size_t sizeHint = 0) {
  std::string out;
  // The body's length bounds the part's: one allocation of the right size
  // instead of doublings up to twice the chunk.
  if (sizeHint > 0) out.reserve(std::min(sizeHint, limit + 1));
  const size_t step = 256 * 1024;
  while (out.size() <= limit) {
    size_t old = out.size();
    size_t want = std::min(step, limit + 1 - old);
    out.resize(old + want);
    auto n = part.Read(out.data() + old, want);
    if (!n) return base::Fail(n.error());
    out.resize(old + *n);
    if (*n == 0) break;
  }
  if (more) *more = out.size() > limit;
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace

std::string FilesArea::requestKey(httpd::Request& r, int64_t id) {
  auto cred = core.requestCredential(r, id);
  if (!cred) return "";
  return sftp::SessionKey(sftpKeyPrefix(r, id), *cred);
}

std::shared_ptr<sftp::Upload> FilesArea::findUpload(httpd::Request& r, int64_t id, const std::string& uploadID) {
  std::string key = requestKey(r, id);
  if (key.empty()) return nullptr;
  return hub->GetUpload(uploadID, key);
}

std::string FilesArea::uploadGone(httpd::Request& r, int64_t id, const std::string& uploadID) {
  std::string key = requestKey(r, id);
  auto why = key.empty() ? std::nullopt : hub->EndedUpload(uploadID, key);
  if (!why) return std::string(kUploadGone);
  return fmt::format("上传已中止: {}，没有完成的上传需要重新开始", *why);
}

void FilesArea::handleUploadStart(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  constexpr std::string_view refusal = "path/size are required";
  auto in = requirePathBody<startBody>(w, r, refusal);
  if (!in) return;
  if (!in->size || *in->size < 0) return writeErr(w, 400, refusal);
  if (auto folder = folderEnding(in->path)) return writeErr(w, 400, *folder);
  std::string target = fileTarget(in->path);
  if (target.empty()) return writeErr(w, 400, "invalid path");
  auto entry = openSFTP(w, r, id);
  if (!entry) return;
  auto u = hub->StartUpload(r.Context(), entry, target, *in->size);
  if (!u) return writeErr(w, 502, "创建上传会话失败: " + u.error().Message());
  base::Json out = base::Json::object();
  out["upload_id"] = (*u)->id;
  writeJSON(w, 200, out);
}

base::Status FilesArea::writeChunk(httpd::Request& r, int64_t id, const std::string& uploadID,
                                   const std::string& offsetText, const sftp::ByteSource& source) {
  auto offset = base::ParseInt(offsetText);
  if (!offset || *offset < 0) return base::Fail(errInvalidOffset);
  auto u = findUpload(r, id, uploadID);
  if (!u) return base::Fail(sftp::ErrUploadGone);
  return hub->UploadChunk(r.Context(), u, *offset, source);
}

void FilesArea::handleUploadChunk(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  // The body as a whole has no bound of its own; each part has.
  r.SetBodyLimit(std::numeric_limits<size_t>::max() / 2);
  auto reader = r.Multipart();
  if (!reader) return writeErr(w, 400, "invalid multipart form");
  std::string uploadID, offsetText;
  bool haveFile = false;
  std::optional<std::string> held;       // a file part that came before its id or offset
  std::optional<base::Status> written;   // the outcome of a file part written as it came
  bool oversized = false;
  std::optional<base::Error> readFailure;
  for (;;) {
    auto part = (*reader)->NextPart();
    if (!part) return writeErr(w, 400, "invalid multipart data");
    if (!*part) break;
    auto& p = **part;
    const std::string& field = p.FormName();
    if (field == "offset" || field == "upload_id") {
      auto text = readPart(p, field == "offset" ? kMaxOffsetText : kMaxIDText);
      if (!text) return writeErr(w, 400, "invalid multipart data");
      (field == "offset" ? offsetText : uploadID) = std::move(*text);
      continue;
    }
    if (field != "file") continue;
    haveFile = true;
    held.reset();
    written.reset();
    if (!uploadID.empty() && !offsetText.empty()) {
      // The id and offset came first, as the browser sends them: the bytes
      // go on to the host as they arrive, while the next ones come in. The
      // rest of a part cut short is read and dropped by NextPart before the
      // answer.
      size_t taken = 0;
      written = writeChunk(r, id, uploadID, offsetText, [&](std::span<char> buf) -> base::Result<size_t> {
        auto n = p.Read(buf.data(), buf.size());
        if (!n) {
          readFailure = n.error();
          return n;
        }
        taken += *n;
        if (taken > kMaxChunkBytes) {
          oversized = true;
          return base::Fail("chunk too large");
        }
        return n;
      });
    } else {
      bool more = false;
      auto bytes = readPart(p, kMaxChunkBytes, &more, r.ContentLength() > 0 ? size_t(r.ContentLength()) : 0);
      if (!bytes) readFailure = bytes.error();
      oversized = more;
      if (bytes && !more) held = std::move(*bytes);
    }
    if (readFailure) break;
  }
  if (readFailure) return writeErr(w, 502, "读取分片失败: " + readFailure->Message());
  if (oversized) return writeErr(w, 413, "分片过大");
  if (uploadID.empty() || offsetText.empty() || !haveFile) {
    return writeErr(w, 400, "upload_id/offset/file are required");
  }
  if (!written) written = writeChunk(r, id, uploadID, offsetText, sftp::SourceOf(*held));
  const auto& st = *written;
  if (st) return writeOK(w);
  const auto& err = st.error();
  if (err.Is(errInvalidOffset)) return writeErr(w, 400, "invalid offset");
  if (err.Is(sftp::ErrUploadGone)) return writeErr(w, 400, uploadGone(r, id, uploadID));
  if (err.Is(sftp::ErrChunkPastEnd)) return writeErr(w, 400, sftp::ErrChunkPastEnd.Message());
  writeErr(w, 502, "写入分片失败: " + err.Message());
}

void FilesArea::handleUploadCommit(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  auto in = decodeBody<uploadIDBody>(r);
  if (!in || in->uploadID.empty()) return writeErr(w, 400, "upload_id is required");
  auto u = findUpload(r, id, in->uploadID);
  if (!u) return writeErr(w, 400, uploadGone(r, id, in->uploadID));
  auto st = hub->CommitUpload(r.Context(), u);
  if (!st) {
    if (st.error().Is(sftp::ErrUploadGone)) return writeErr(w, 400, uploadGone(r, id, in->uploadID));
    return writeErr(w, 502, "提交上传失败: " + st.error().Message());
  }
  writeOK(w);
}

void FilesArea::handleUploadCancel(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  auto in = decodeBody<uploadIDBody>(r);
  if (!in || in->uploadID.empty()) return writeErr(w, 400, "upload_id is required");
  if (auto u = findUpload(r, id, in->uploadID)) {
    hub->AbortUpload(u);
  } else if (hub->UploadKnown(in->uploadID)) {
    // Started under another server or login: refused as its chunks and its
    // commit are, and left going.
    return writeErr(w, 400, kUploadGone);
  }
  writeOK(w);
}

void FilesArea::handleWrite(httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  auto in = requirePathBody<writeBody>(w, r, "path/content are required", kMaxWriteBody);
  if (!in) return;
  if (auto folder = folderEnding(in->path)) return writeErr(w, 400, *folder);
  if (!in->content) return writeErr(w, 400, "path/content are required");
  auto bytes = sftp::EncodeTextContent(*in->content, in->encoding, in->bom);
  if (!bytes) return writeErr(w, 400, bytes.error().Message());
  auto entry = openSFTP(w, r, id);
  if (!entry) return;
  std::string target = fileTarget(in->path);
  if (target.empty()) return writeErr(w, 400, "invalid path");
  auto tag = base::RandomHex(8);
  if (!tag) return writeErr(w, 500, tag.error().Message());
  // Beside the target, named after it: the rename that puts it in place
  // stays within the target's folder.
  std::string temp = sftp::StagedPath(target, *tag);
  auto st = sftp::AtomicWrite(r.Context(), *hub, entry, target, temp, *bytes);
  if (!st) return writeErr(w, 502, "保存失败: " + st.error().Message());
  writeOK(w);
}

}  // namespace varnok::server
