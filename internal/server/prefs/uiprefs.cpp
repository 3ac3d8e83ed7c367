// The interface's look, mirrored to the server so that every browser shows
// the same one: the preference document in the settings table, and the
// background images in the data directory's "ui/backgrounds" folder. Anyone
// may read both; only the administrator may change them.
#include "internal/server/prefs/prefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/server/core.h"
#include "internal/server/respond.h"
#include "internal/server/settings_keys.h"
#include "internal/store/store.h"

namespace varnok::server {

namespace {

constexpr char kUIPrefsKey[] = "ui_prefs";
constexpr size_t kMaxUIPrefsBytes = 8 << 20;
constexpr size_t kMaxBackgroundBytes = 50 << 20;
constexpr std::string_view kUIFilesPrefix = "/api/ui/files/";

// The preference document; the server only requires the two objects to be
// objects and never looks inside them.
struct uiPrefs {
  std::string theme;
  base::Json customTheme;         // null when absent
  base::Json backgroundSettings;  // null when absent

  base::Status FromJson(const base::Json& j) {
    return base::DecodeObject(
        j, {{"theme", theme}, {"custom_theme", customTheme}, {"background_settings", backgroundSettings}});
  }
  // The stored form: the keys in this order.
  [[nodiscard]] base::Json ToJson() const {
    return base::Json{{"theme", theme}, {"custom_theme", customTheme}, {"background_settings", backgroundSettings}};
  }
  // The answer: keys in byte order.
  [[nodiscard]] base::Json Answer() const {
    return base::Json{{"background_settings", backgroundSettings}, {"custom_theme", customTheme}, {"theme", theme}};
  }
};

bool objectOrNull(const base::Json& j) { return j.is_null() || j.is_object(); }

// "photo.PNG" -> ".png"; "" for a name without an accepted image extension.
std::string normalizeImageExt(std::string_view fileName) {
  size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return "";
  size_t slash = fileName.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return "";
  std::string ext = base::ToLowerASCII(fileName.substr(dot));
  for (const char* ok : {".bmp", ".gif", ".jpg", ".png", ".jpeg", ".webp"}) {
    if (ext == ok) return ext;
  }
  return "";
}

// "bg-" + 16 hex digits + ext.
base::Result<std::string> randomUIFilename(std::string_view ext) {
  auto hex = base::RandomHex(8);
  if (!hex) return std::unexpected(hex.error());
  return "bg-" + *hex + std::string(ext);
}

// The last element of a name taken from the URL, with "\" read as "/"
// ("a\\b.png" -> "b.png", "x/" -> "x"); "" when nothing usable is left ("",
// ".", "..", a NUL byte, or only separators), so no name reaches outside the
// folder or names the folder itself.
std::string sanitizeUIFileName(std::string_view raw) {
  std::string name = base::ReplaceAll(raw, "\\", "/");
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return "";
  return name;
}

// mkdir -p with the given mode for every folder it creates.
base::Status makeDirs(const std::string& path, mode_t mode) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return base::Fail(std::string(strerror(errno)));
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail("not a directory: " + path);
  return base::Ok();
}

// Writes a new file (0600) with data; a failed write leaves no file behind.
base::Status writeNewFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(std::string(strerror(errno)));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == data.size();
  if (::close(fd) != 0) ok = false;
  if (ok) return base::Ok();
  ::unlink(path.c_str());
  return base::Fail("short write");
}

// The content of the form's first file field "image", or the answer to give.
struct uploadedImage {
  std::string fileName;
  std::string data;
};

base::Result<uploadedImage> readImageField(httpd::Request& r) {
  const base::Error missing("缺少 image 文件");
  if (r.ContentLength() > static_cast<int64_t>(kMaxBackgroundBytes)) return base::Fail(missing);
  r.SetBodyLimit(kMaxBackgroundBytes);
  auto form = r.Multipart();
  if (!form) return base::Fail(missing);
  std::optional<uploadedImage> image;
  // The whole form is read, so that a body that breaks off or runs past the
  // limit after the image is refused like one that does so before it.
  for (;;) {
    auto part = (*form)->NextPart();
    if (!part) return base::Fail(missing);
    if (!*part) break;
    if (image || (*part)->FormName() != "image" || (*part)->FileName().empty()) continue;
    auto data = (*part)->ReadAll(kMaxBackgroundBytes);
    if (!data) return base::Fail(missing);
    image = uploadedImage{(*part)->FileName(), std::move(*data)};
  }
  if (!image) return base::Fail(missing);
  return std::move(*image);
}

}  // namespace

base::Result<std::string> PrefsArea::uiFilesDir() {
  if (core.dataDir.empty()) return base::Fail("未配置数据目录");
  std::string dir = core.dataDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  dir += "/ui/backgrounds";
  auto st = makeDirs(dir, 0700);
  if (!st) return std::unexpected(st.error());
  return dir;
}

void PrefsArea::handleUISettings(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() == "GET") {
    auto stored = readSetting(core.store, kUIPrefsKey);
    if (!stored) return writeErr(w, 500, "读取界面设置失败");
    if (!*stored || base::TrimSpace(**stored).empty()) {
      return writeJSON(w, 200, uiPrefs{.theme = "dark"}.Answer());
    }
    auto j = base::ParseJSON(**stored);
    uiPrefs prefs;
    if (!j || !base::DecodeValue(*j, prefs)) return writeErr(w, 500, "界面设置数据损坏");
    return writeJSON(w, 200, prefs.Answer());
  }
  if (r.Method() != "PUT") return writeMethodNotAllowed(w);
  if (!core.isAdmin(r)) return writeErr(w, 401, "未登录");

  auto in = decodeBody<uiPrefs>(r, kMaxUIPrefsBytes);
  if (!in) return writeErr(w, 400, "invalid JSON");
  if (in->theme != "dark" && in->theme != "light") return writeErr(w, 400, "theme 必须为 dark 或 light");
  if (!objectOrNull(in->customTheme)) return writeErr(w, 400, "custom_theme 必须是合法 JSON 对象");
  if (!objectOrNull(in->backgroundSettings)) return writeErr(w, 400, "background_settings 必须是合法 JSON 对象");
  const std::string doc = base::EncodeJSONCompact(in->ToJson());
  if (doc.size() > kMaxUIPrefsBytes) return writeErr(w, 400, "界面设置过大（上限 8MB）");
  if (!core.store.SetSetting(kUIPrefsKey, doc)) return writeErr(w, 500, "保存界面设置失败");
  writeOK(w);
}

void PrefsArea::handleUIBackgroundUpload(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto image = readImageField(r);
  if (!image) return writeErr(w, 400, image.error().Message());
  if (image->data.size() > kMaxBackgroundBytes) return writeErr(w, 400, "图片不能超过 50MB");
  const std::string ext = normalizeImageExt(image->fileName);
  if (ext.empty()) return writeErr(w, 400, "不支持的图片格式");
  auto dir = uiFilesDir();
  if (!dir) return writeErr(w, 500, "图片目录不可用");
  auto name = randomUIFilename(ext);
  if (!name) return writeErr(w, 500, "生成文件名失败");
  if (!writeNewFile(*dir + "/" + *name, image->data)) return writeErr(w, 500, "保存图片失败");
  writeJSON(w, 200, base::Json{{"url", std::string(kUIFilesPrefix) + *name}});
}

void PrefsArea::handleUIFile(httpd::ResponseWriter& w, httpd::Request& r) {
  const bool remove = r.Method() == "DELETE";
  if (!remove && r.Method() != "GET") return writeMethodNotAllowed(w);
  if (remove && !core.isAdmin(r)) return writeErr(w, 401, "未登录");
  std::string_view rest = r.Path();
  if (rest.starts_with(kUIFilesPrefix)) rest.remove_prefix(kUIFilesPrefix.size());
  const std::string name = sanitizeUIFileName(rest);
  if (name.empty()) return writeErr(w, 400, "文件名不合法");
  auto dir = uiFilesDir();
  if (!dir) return writeErr(w, 500, "图片目录不可用");
  const std::string path = *dir + "/" + name;
  if (!remove) return httpd::ServeFile(w, r, path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return writeErr(w, 500, "删除图片失败");
  writeOK(w);
}

}  // namespace varnok::server
