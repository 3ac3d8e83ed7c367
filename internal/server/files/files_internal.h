// Shared by the file-manager sources; not part of the area's interface.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpd/httpd.h"
#include "internal/server/respond.h"
#include "internal/sftp/hub.h"

namespace varnok::store {
class Store;
}

namespace varnok::server {

// The prefix of the request's session key: "quick:" and the guest token it
// carries (live or not), else "srv:", the id and ":".
[[nodiscard]] std::string sftpKeyPrefix(const httpd::Request& r, int64_t id);

// A sent path that names nothing usable (empty, a NUL that escapes nothing).
inline const base::Error errUnusablePath = base::Error::Sentinel("unusable path");

// Turns a path as the browser sent it (plain or in sendable form) into the
// bytes it names, in place. Fails with errUnusablePath when it names
// nothing usable, and with the refusal of sftp::OverlongPath when no host
// takes it: such a path is never sent to a host nor noted anywhere.
[[nodiscard]] base::Status decodeSentPath(std::string& path);

// The query parameter "path" as the bytes it names; when it names nothing
// usable, answers 400 "path is required" (or the refusal of a path no host
// takes) and gives nullopt.
[[nodiscard]] std::optional<std::string> requireQueryPath(httpd::ResponseWriter& w, httpd::Request& r);

// The request's JSON body with every path in it decoded (Body::decodePaths,
// which calls decodeSentPath on each and answers the first failure); when
// the body does not decode or a path names nothing usable, answers 400 with
// refusal (or the refusal of a path no host takes) and gives nullopt.
template <typename Body>
[[nodiscard]] std::optional<Body> requirePathBody(httpd::ResponseWriter& w, httpd::Request& r,
                                                  std::string_view refusal, size_t limit = kDefaultBodyLimit) {
  auto in = decodeBody<Body>(r, limit);
  if (!in) {
    writeErr(w, 400, refusal);
    return std::nullopt;
  }
  if (auto st = in->decodePaths(); !st) {
    writeErr(w, 400, st.error().Is(errUnusablePath) ? std::string(refusal) : st.error().Message());
    return std::nullopt;
  }
  return std::move(*in);
}

// The refusal of a target path that ends in "/": it names a folder, where a
// file or a new name is meant ("/x/d/" would land at "/x/d/d" or inside the
// folder d). nullopt for any other path, and for one of slashes only.
[[nodiscard]] std::optional<std::string> folderEnding(std::string_view path);

// The file that a save or an upload to path writes: its last element
// (backslashes read as slashes) in its lexically cleaned folder. "" when the
// path names no file: "/", ".", and a last element ".." (the folder above,
// whose temporary file would land somewhere else than the target).
[[nodiscard]] std::string fileTarget(std::string_view path);

// The temporary files of uploads and saves to stored servers (and the old
// items a replace set aside and could not remove), kept in one settings row
// ({"<server id>": [path in sendable form, ...]}), so that a console that
// stopped before removing them (killed, crashed) removes them after its next
// start. A guest's are kept in a row of their own by the login they were
// made under (a digest of host, port and user name): the guest's credential
// lives in memory only, so what a console killed with a guest's session left
// is removed when a guest session on that login opens next, each by the proof
// it was made with.
class uploadJournal final : public sftp::TempFileJournal {
 public:
  // Reads the rows; one that does not read or decode counts as empty.
  explicit uploadJournal(store::Store& st);

  // The key prefix under which an earlier run's files of a guest's login are
  // removed (digest: the login's): notes under it go as under the login.
  [[nodiscard]] static std::string EndedGuestPrefix(std::string_view digest);
  struct GuestFiles {
    std::string digest;
    std::vector<sftp::Noted> noted;
  };
  // Notes the login of a guest's session key, so that its files are noted
  // under that login. At the first session of this run on the login, answers
  // what an earlier run left under it, to be removed now (once).
  [[nodiscard]] std::optional<GuestFiles> Guest(std::string_view key, const sshx::Credential& cred);

  void Made(std::string_view key, std::string_view path, std::string_view proof) override;
  void Gone(std::string_view key, std::string_view path) override;
  // Forgets the files of a deleted server: its credential is gone.
  void DropServer(int64_t id);
  // The files noted per server id, as the bytes they name, with their proofs.
  [[nodiscard]] std::map<int64_t, std::vector<sftp::Noted>> Pending() const;

 private:
  void saveLocked();

  void saveGuestsLocked();
  // The login digest of a guest's session key (noted by Guest), or of an
  // ended guest's prefix; "" for a stored server's key or an unknown one.
  [[nodiscard]] std::string guestDigestLocked(std::string_view key) const;

  store::Store& store;  // outlives the journal (the core's)
  // Guards the maps; held across the row's write too (local, quick), so that
  // the row is written in the order in which the changes were made.
  mutable std::mutex mu;
  std::map<int64_t, std::map<std::string, std::string>> files;  // guarded by mu: path -> proof
  // Guarded by mu: by login digest, path -> proof (the row). The session
  // keys seen this run with their logins: a few bytes per guest session.
  std::map<std::string, std::map<std::string, std::string>> guests;
  std::map<std::string, std::string, std::less<>> guestLogins;
  std::set<std::string> staleGuests;  // guarded by mu: logins whose files an earlier run left, not handed out yet
};

// The settings row of uploadJournal.
inline constexpr char kUploadTempFilesSetting[] = "sftp_upload_temp_files";
// The settings row of a guest's: {"<login digest>": [path in sendable form, ...]}.
inline constexpr char kGuestTempFilesSetting[] = "sftp_guest_temp_files";

}  // namespace varnok::server
