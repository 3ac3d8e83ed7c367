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
namespace varnok::crypto {
class Manager;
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
// start. A guest's are kept in a row of their own, each guest's session key
// known only by its digest (the key holds the guest's token) and with the
// guest's credential sealed under the master key, since nothing else could
// reach its host after a restart.
class uploadJournal final : public sftp::TempFileJournal {
 public:
  // Reads the rows; one that does not read or decode counts as empty.
  // Without crypto, a guest's files are not kept.
  explicit uploadJournal(store::Store& st, const crypto::Manager* crypto = nullptr);

  // The credential of a guest's session key, for the files noted under it.
  void Guest(std::string_view key, const sshx::Credential& cred);
  // The key prefix under which a restarted console removes the files of an
  // ended guest session (its key's digest): notes under it go as under the
  // guest's key.
  [[nodiscard]] static std::string EndedGuestPrefix(std::string_view digest);
  struct GuestFiles {
    std::string digest;
    sshx::Credential cred;
    std::vector<sftp::Noted> noted;
  };
  // The files noted for guests whose credential unseals.
  [[nodiscard]] std::vector<GuestFiles> PendingGuests() const;

  void Made(std::string_view key, std::string_view path, std::string_view proof) override;
  void Gone(std::string_view key, std::string_view path) override;
  // Forgets the files of a deleted server: its credential is gone.
  void DropServer(int64_t id);
  // The files noted per server id, as the bytes they name, with their proofs.
  [[nodiscard]] std::map<int64_t, std::vector<sftp::Noted>> Pending() const;

 private:
  void saveLocked();

  void saveGuestsLocked();
  // The digest of a guest's session key, or of an ended guest's prefix; ""
  // for a stored server's key.
  [[nodiscard]] static std::string guestDigest(std::string_view key);

  store::Store& store;  // outlives the journal (the core's)
  const crypto::Manager* crypto;  // the core's, or nullptr
  // Guards files; held across the row's write too (local, quick), so that
  // the row is written in the order in which the changes were made.
  mutable std::mutex mu;
  std::map<int64_t, std::map<std::string, std::string>> files;  // guarded by mu: path -> proof
  struct guest {
    std::string sealed;                         // the credential, sealed
    std::map<std::string, std::string> files;  // path -> proof
  };
  std::map<std::string, guest> guests;  // guarded by mu: by digest; those with files are stored
};

// The settings row of uploadJournal.
inline constexpr char kUploadTempFilesSetting[] = "sftp_upload_temp_files";
// The settings row of a guest's: {"<digest>": {"credential": sealed, "paths": [...]}}.
inline constexpr char kGuestTempFilesSetting[] = "sftp_guest_temp_files";

}  // namespace varnok::server
