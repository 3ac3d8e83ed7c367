// Streaming multipart/form-data: parts are read as the body arrives, so an
// upload of any size passes through a fixed buffer.
#include "internal/httpd/multipart.h"

#include <cstring>

#include "internal/base/strings.h"
#include "internal/httpd/util.h"

namespace varnok::httpd {

namespace {

const base::Error ErrUnexpectedEnd("multipart: unexpected end of body");

// What one read of the body asks for: each read is a trip to the
// connection's thread, so it takes as much as the connection holds.
constexpr size_t kReadChunk = 256 * 1024;
// A read of content at least this large goes straight into the caller's
// buffer.
constexpr size_t kDirectRead = 16 * 1024;

// The last element of a slash-separated name, so a client cannot hand a
// handler a path: "a/b/c.txt" -> "c.txt", "dir/" -> "dir".
std::string baseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && name.size() > 1) name.remove_prefix(slash + 1);
  return std::string(name);
}

// RFC 5987 ext-value "UTF-8''caf%C3%A9" -> "café"; "" when malformed.
std::string decodeExtValue(std::string_view v) {
  size_t q = v.find("''");
  if (q == std::string_view::npos) return "";
  std::string charset = base::ToLowerASCII(v.substr(0, q));
  if (charset != "utf-8" && charset != "us-ascii") return "";
  std::string out;
  std::string_view rest = v.substr(q + 2);
  for (size_t i = 0; i < rest.size(); i++) {
    if (rest[i] != '%') {
      out.push_back(rest[i]);
      continue;
    }
    if (i + 2 >= rest.size()) return "";
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
      return -1;
    };
    int hi = hex(rest[i + 1]), lo = hex(rest[i + 2]);
    if (hi < 0 || lo < 0) return "";
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

class reader;

class part final : public MultipartPart {
 public:
  part(reader* owner, uint64_t generation, Headers header) : owner(owner), generation(generation), header(std::move(header)) {
    if (auto d = detail::ParseDisposition(this->header.Get("Content-Disposition"))) {
      if (d->type == "form-data") formName = d->params["name"];
      std::string file = d->params["filename"];
      if (auto ext = d->params.find("filename*"); ext != d->params.end()) {
        std::string decoded = decodeExtValue(ext->second);
        if (!decoded.empty()) file = decoded;
      }
      if (!file.empty()) fileName = baseName(file);
    }
  }

  const std::string& FormName() const override { return formName; }
  const std::string& FileName() const override { return fileName; }
  const Headers& Header() const override { return header; }
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  reader* owner;
  uint64_t generation;
  Headers header;
  std::string formName;
  std::string fileName;
};

// The reader's state machine. `buf[pos..]` holds bytes read from the source
// and not yet consumed; the delimiter is "\r\n--boundary", and a virtual
// "\r\n" before the body lets the first delimiter match without a preceding
// line break.
class reader final : public MultipartReader {
 public:
  reader(ByteSource source, std::string boundary, MultipartLimits limits)
      : source(std::move(source)), delim("\r\n--" + boundary), limits(limits), buf("\r\n") {}

  base::Result<std::unique_ptr<MultipartPart>> NextPart() override {
    if (err) return std::unexpected(*err);
    if (state == kDone) return nullptr;
    generation++;  // the previous part is no longer readable
    if (state == kContent || state == kPreamble) {
      char scratch[8192];
      for (;;) {
        auto n = readContent(scratch, sizeof scratch);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
      }
    }
    // state == kDelimiter: the delimiter has been consumed.
    auto st = afterDelimiter();
    if (!st) return fail(st.error());
    if (state == kDone) return nullptr;
    if (++parts > limits.maxParts) return fail(base::Error("multipart: too many parts"));
    auto header = readHeader();
    if (!header) return fail(header.error());
    state = kContent;
    return std::make_unique<part>(this, generation, std::move(*header));
  }

  base::Result<size_t> readPart(uint64_t gen, char* out, size_t n) {
    if (err) return std::unexpected(*err);
    if (gen != generation) return std::unexpected(base::Error("multipart: part is no longer current"));
    if (state != kContent) return 0;
    return readContent(out, n);
  }

 private:
  enum State { kPreamble, kContent, kDelimiter, kDone };

  std::unexpected<base::Error> fail(base::Error e) {
    err = e;
    return std::unexpected(std::move(e));
  }

  size_t avail() const { return buf.size() - pos; }

  // Reads more from the source; false at its end.
  base::Result<bool> fill() {
    if (eof) return false;
    if (pos > 0 && (pos >= buf.size() / 2 || buf.size() > 2 * kReadChunk)) {
      buf.erase(0, pos);
      pos = 0;
    }
    size_t old = buf.size();
    base::Result<size_t> n = 0;
    // Without zeroing what the read overwrites at once.
    buf.resize_and_overwrite(old + kReadChunk, [&](char* p, size_t) {
      n = source(p + old, kReadChunk);
      return old + (n ? *n : 0);
    });
    if (!n) return std::unexpected(n.error());
    if (*n == 0) eof = true;
    return *n > 0;
  }

  // Content bytes of the current part (or the preamble); 0 once its
  // delimiter is reached, which moves the state to kDelimiter.
  base::Result<size_t> readContent(char* out, size_t n) {
    if (state == kContent && n >= kDirectRead && avail() < delim.size() && !eof) {
      auto direct = readDirect(out, n);
      if (!direct || *direct > 0) return direct;
    }
    for (;;) {
      size_t from = pos;
      size_t end = std::string::npos;  // content ends here (exclusive)
      bool delimiterAtEnd = false;
      for (;;) {
        size_t idx = buf.find(delim, from);
        if (idx == std::string::npos) {
          size_t keep = delim.size() - 1;  // a delimiter may begin in the tail
          end = avail() > keep ? buf.size() - keep : pos;
          break;
        }
        size_t after = idx + delim.size();
        if (after + 2 > buf.size()) {  // cannot tell yet whether it is one
          end = idx;
          break;
        }
        char c1 = buf[after], c2 = buf[after + 1];
        if ((c1 == '-' && c2 == '-') || c1 == ' ' || c1 == '\t' || c1 == '\r' || c1 == '\n') {
          end = idx;
          delimiterAtEnd = true;
          break;
        }
        from = idx + 1;  // "--boundaryX": the boundary text inside content
      }
      if (end > pos) {
        size_t take = std::min(n, end - pos);
        if (state != kPreamble) std::memcpy(out, buf.data() + pos, take);
        pos += take;
        return take;
      }
      if (delimiterAtEnd) {
        pos += delim.size();
        state = kDelimiter;
        return 0;
      }
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail(ErrUnexpectedEnd);
    }
  }

  // A large read of a part's content straight into out, so that the body's
  // bytes are copied once on their way to the caller: only what may hold a
  // delimiter (from the first candidate on, or the tail a delimiter could
  // begin in) goes back into buf, where the loop of readContent decides.
  // 0 when nothing is certain to be content yet.
  base::Result<size_t> readDirect(char* out, size_t n) {
    size_t have = avail();
    std::memcpy(out, buf.data() + pos, have);
    buf.clear();
    pos = 0;
    auto got = source(out + have, n - have);
    if (!got) {
      buf.assign(out, have);
      return fail(got.error());
    }
    if (*got == 0) eof = true;
    size_t len = have + *got;
    size_t keep = std::string_view(out, len).find(delim);
    if (keep == std::string_view::npos) keep = len > delim.size() - 1 ? len - (delim.size() - 1) : 0;
    buf.assign(out + keep, len - keep);
    return keep;
  }

  // After "\r\n--boundary": "--" ends the body; otherwise optional blanks
  // and a line break start the next part.
  base::Status afterDelimiter() {
    while (avail() < 2) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(ErrUnexpectedEnd);
    }
    if (buf.compare(pos, 2, "--") == 0) {
      pos += 2;
      state = kDone;
      return base::Ok();
    }
    for (;;) {
      while (avail() > 0 && (buf[pos] == ' ' || buf[pos] == '\t')) pos++;
      if (avail() >= 2 && buf.compare(pos, 2, "\r\n") == 0) {
        pos += 2;
        return base::Ok();
      }
      if (avail() >= 1 && buf[pos] == '\n') {
        pos += 1;
        return base::Ok();
      }
      if (avail() >= 2 || (avail() == 1 && buf[pos] != '\r')) {
        return std::unexpected(base::Error("multipart: malformed delimiter line"));
      }
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(ErrUnexpectedEnd);
    }
  }

  // The part's header lines up to the empty line; names case-insensitive,
  // folded continuation lines joined.
  base::Result<Headers> readHeader() {
    Headers h;
    size_t used = 0;
    std::string lastName;
    for (;;) {
      size_t nl = buf.find('\n', pos);
      while (nl == std::string::npos) {
        if (avail() > limits.maxHeaderBytes - std::min(used, limits.maxHeaderBytes)) {
          return std::unexpected(base::Error("multipart: part header too large"));
        }
        auto more = fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(ErrUnexpectedEnd);
        nl = buf.find('\n', pos);
      }
      std::string_view line(buf.data() + pos, nl - pos);
      used += nl + 1 - pos;
      pos = nl + 1;
      if (used > limits.maxHeaderBytes) return std::unexpected(base::Error("multipart: part header too large"));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) return h;
      if ((line.front() == ' ' || line.front() == '\t') && !lastName.empty()) {
        std::string joined = h.Get(lastName) + " " + std::string(base::Trim(line, " \t"));
        auto values = h.Values(lastName);
        values.back() = joined;
        h.Del(lastName);
        for (const auto& v : values) h.Add(lastName, v);
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || !detail::IsToken(line.substr(0, colon))) {
        return std::unexpected(base::Error("multipart: malformed part header"));
      }
      lastName = std::string(line.substr(0, colon));
      h.Add(lastName, base::Trim(line.substr(colon + 1), " \t"));
    }
  }

  ByteSource source;
  std::string delim;
  MultipartLimits limits;
  std::string buf;
  size_t pos = 0;
  bool eof = false;
  State state = kPreamble;
  uint64_t generation = 0;
  size_t parts = 0;
  std::optional<base::Error> err;
};

base::Result<size_t> part::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  return owner->readPart(generation, buf, n);
}

}  // namespace

std::unique_ptr<MultipartReader> NewMultipartReader(ByteSource source, std::string boundary, MultipartLimits limits) {
  return std::make_unique<reader>(std::move(source), std::move(boundary), limits);
}

}  // namespace varnok::httpd
