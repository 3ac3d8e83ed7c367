// The file manager: SFTP sessions cached per target and credential, the
// file-manager routes under "/api/sftp/{id}/{operation}", chunked uploads,
// downloads and the text editor's load and save.
//
// Serves "/api/sftp/" behind the administrator-or-guest guard: list, read,
// download, mkdir, rename, remove, chmod, copy, move, write and
// upload/{start,chunk,commit,cancel}. Owns the SFTP hub (its sessions,
// uploads and reaper) and the journal of its uploads' temporary files (a
// settings row), whose files an earlier run left are removed after start,
// in the background. Uses the core's guard and credentials, and the SSH
// service for the shell commands (owners, copy, move); closes a deleted
// server's sessions and an ended guest's sessions and uploads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/httpd/httpd.h"
#include "internal/sftp/hub.h"

namespace varnok::server {

class Core;
class uploadJournal;

struct FilesOptions {
  // Idle times and the reaper's period; tests shorten them.
  std::chrono::steady_clock::duration sessionTTL = std::chrono::minutes(15);
  std::chrono::steady_clock::duration uploadTTL = std::chrono::hours(1);
  std::chrono::steady_clock::duration reapPeriod = std::chrono::seconds(30);
  // How long a copy or a move may run on the host; zero for the ten minutes
  // it is given. Tests shorten it.
  std::chrono::steady_clock::duration transferTimeout{};
};

class FilesArea {
 public:
  FilesArea(Core& core, FilesOptions options);
  ~FilesArea();
  void registerRoutes(httpd::Mux& mux);

  // "/api/sftp/{id}/{op}" and "/api/sftp/{id}/upload/{step}".
  void handleSFTP(httpd::ResponseWriter& w, httpd::Request& r);

  // The console stops (SIGTERM, SIGINT): every upload in progress ends and
  // its temporary file is removed; returns once that is done or has given
  // up. What could not be removed stays noted for the next start.
  void StopUploads();

  // For tests.
  [[nodiscard]] sftp::Hub& Hub() { return *hub; }

 private:
  void handleList(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  void handleRead(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  void handleDownload(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  void handleMkdir(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  void handleRename(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  void handleRemove(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  void handleChmod(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  void handleCopy(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  void handleMove(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  void handleWrite(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  void handleUploadStart(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  void handleUploadChunk(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  void handleUploadCommit(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  void handleUploadCancel(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);

  // The request's session: the credential, then the hub's session for it
  // within 10 s. On failure the answer has been written and nullptr returned.
  [[nodiscard]] std::shared_ptr<sftp::Entry> openSFTP(httpd::ResponseWriter& w, httpd::Request& r, int64_t id);
  [[nodiscard]] std::shared_ptr<sftp::Entry> openSFTPWithCred(httpd::ResponseWriter& w, httpd::Request& r,
                                                              int64_t id, const sshx::Credential& cred);
  // The session key of the request's target: what binds an upload to the
  // credential that started it; "" when the credential cannot be resolved.
  [[nodiscard]] std::string requestKey(httpd::Request& r, int64_t id);
  // Writes a chunk's bytes from source to the upload that uploadID names for
  // this request, at offsetText; fails with "invalid offset", the upload's
  // absence (sftp::ErrUploadGone) or the hub's failure.
  [[nodiscard]] base::Status writeChunk(httpd::Request& r, int64_t id, const std::string& uploadID,
                                        const std::string& offsetText, const sftp::ByteSource& source);
  // The upload named by id for this request's key, or nullptr.
  [[nodiscard]] std::shared_ptr<sftp::Upload> findUpload(httpd::Request& r, int64_t id, const std::string& uploadID);
  // What a request for an upload that is not in progress is told: why it
  // ended where its session broke, else "上传会话不存在或已过期".
  [[nodiscard]] std::string uploadGone(httpd::Request& r, int64_t id, const std::string& uploadID);
  void transfer(httpd::ResponseWriter& w, httpd::Request& r, int64_t id, bool copy);
  // Hands the temporary files that the journal kept from an earlier run to
  // the hub, which removes them in the background.
  void removeStaleTempFiles();
  // Validates path, opens the session (into entry) and the file for reading;
  // on failure the answer has been written and nullopt returned.
  [[nodiscard]] std::optional<sftp::OpenedReader> openReader(httpd::ResponseWriter& w, httpd::Request& r, int64_t id,
                                                             const std::string& path,
                                                             std::shared_ptr<sftp::Entry>& entry);

  Core& core;
  const std::chrono::steady_clock::duration transferTimeout;
  std::unique_ptr<uploadJournal> journal;  // outlives the hub, which notes into it
  std::unique_ptr<sftp::Hub> hub;
};

}  // namespace varnok::server
