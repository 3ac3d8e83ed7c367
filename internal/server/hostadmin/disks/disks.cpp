/*
 * Carries out disk operations on a host in answer to HTTP requests. The constructor binds the
 * route keys to handlers, and a handler gets a runner for the request's credential, probes the
 * host and passes that fresh status to the disk call, which receives it along with the request.
 * The helpers that return an optional have already written the error when it is empty, so their
 * callers just return and one answer goes out. Mount, unmount, format and partition table share
 * serveOperation; the partition handlers spell the steps out because they also take a name from
 * the path.
 */
#include "internal/server/hostadmin/disks/disks.h"

#include <chrono>
#include <optional>

#include "internal/base/strings.h"
#include "internal/disk/disk.h"
#include "internal/server/core.h"
#include "internal/server/respond.h"
#include "internal/server/runner.h"

namespace varnok::server {

namespace {

// Each limit spans the probe and the operation after it: a mount whose probe took 20 s has 40 s
// left of its 60.
constexpr auto kListTimeout = std::chrono::seconds(30);
constexpr auto kMountTimeout = std::chrono::seconds(60);
constexpr auto kFormatTimeout = std::chrono::seconds(120);
constexpr auto kPartitionTimeout = std::chrono::seconds(120);
constexpr auto kResizeTimeout = std::chrono::seconds(180);

// The runner of the request's credential; on failure the 400 is written and
// nothing is returned.
std::optional<runner> diskCredentialRunner(Core& core, httpd::ResponseWriter& w, httpd::Request& r, int64_t id) {
  auto cred = core.requestCredential(r, id);
  if (!cred) {
    writeErr(w, 400, cred.error().Message());
    return std::nullopt;
  }
  // Built in place inside the optional, so no runner is ever copied or moved on its way to the
  // caller.
  return std::optional<runner>(std::in_place, core.ssh, std::move(*cred));
}

// Probes within ctx; on failure the 502 is written.
std::optional<disk::Status> probe(const base::Context& ctx, httpd::ResponseWriter& w, runner& run) {
  auto st = disk::List(ctx, run);
  if (!st) {
    writeErr(w, 502, base::Wrap("读取磁盘状态失败", st.error()).Message());
    return std::nullopt;
  }
  return std::move(*st);
}

// Success carries no new disk state; a client that wants it has to GET "disks" again.
void answer(httpd::ResponseWriter& w, const base::Status& st) {
  if (!st) return writeErr(w, 400, st.error().Message());
  writeOK(w);
}

// The shape of the four body-carrying routes: method, body, credential, then
// the probe and the operation within one time limit.
template <typename Request, typename Operation>
void serveOperation(Core& core, httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t,
                    base::Clock::duration limit, Operation op) {
  // Method and body are judged before the credential, so a GET here answers 405 even for an
  // unknown server.
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto req = decodeBody<Request>(r);
  if (!req) return writeErr(w, 400, "invalid JSON");
  auto run = diskCredentialRunner(core, w, r, t.id);
  if (!run) return;
  auto [ctx, cancel] = r.Context().WithTimeout(limit);
  auto st = probe(ctx, w, *run);
  if (!st) return;
  // op must accept exactly these four arguments, and its result must convert to base::Status.
  answer(w, op(ctx, *run, *st, *req));
}

}  // namespace

DisksArea::DisksArea(Core& core) : core(core) {
  auto& routes = core.Routes();
  auto row = [&](std::string_view key, void (DisksArea::*fn)(httpd::ResponseWriter&, httpd::Request&,
                                                             const ServerTarget&)) {
    // The handler outlives this constructor, so it copies this and fn instead of referring to
    // row's parameters.
    routes.Handle(key, [this, fn](httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
      (this->*fn)(w, r, t);
    });
  };
  row("disks", &DisksArea::handleDisks);
  row("disks/mount", &DisksArea::handleDiskMount);
  row("disks/unmount", &DisksArea::handleDiskUnmount);
  row("disks/format", &DisksArea::handleDiskFormat);
  row("disks/partition-table", &DisksArea::handleDiskInitPartitionTable);
  row("disks/partitions", &DisksArea::handleDiskPartitions);
  // Shares its handler with the row above: the star supplies the name, and its presence decides
  // between delete and create.
  row("disks/partitions/*", &DisksArea::handleDiskPartitions);
  row("disks/partitions/*/resize", &DisksArea::handleDiskResizePartition);
}

// Empty because the constructor has already entered every row in the core's route table.
void DisksArea::registerRoutes(httpd::Mux&) {}

void DisksArea::handleDisks(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  if (r.Method() != "GET") return writeMethodNotAllowed(w);
  auto run = diskCredentialRunner(core, w, r, t.id);
  if (!run) return;
  auto [ctx, cancel] = r.Context().WithTimeout(kListTimeout);
  auto st = probe(ctx, w, *run);
  if (!st) return;
  writeJSON(w, 200, st->ToJson());
}

void DisksArea::handleDiskMount(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  // The request type is spelled out because the template cannot deduce it from the function passed
  // as op.
  serveOperation<disk::MountRequest>(core, w, r, t, kMountTimeout, disk::Mount);
}

void DisksArea::handleDiskUnmount(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  serveOperation<disk::UnmountRequest>(core, w, r, t, kMountTimeout, disk::Unmount);
}

void DisksArea::handleDiskFormat(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  serveOperation<disk::FormatRequest>(core, w, r, t, kFormatTimeout, disk::Format);
}

void DisksArea::handleDiskInitPartitionTable(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  serveOperation<disk::InitPartitionTableRequest>(core, w, r, t, kPartitionTimeout, disk::InitPartitionTable);
}

void DisksArea::handleDiskPartitions(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  auto run = diskCredentialRunner(core, w, r, t.id);
  if (!run) return;
  auto [ctx, cancel] = r.Context().WithTimeout(kPartitionTimeout);
  // Only a view into t.args, with the row without a star giving an empty one.
  std::string_view name = t.args.empty() ? std::string_view() : std::string_view(t.args[0]);
  if (!name.empty()) {
    // With a name only DELETE is accepted; DELETE without one falls through to the POST test below
    // and also answers 405.
    if (r.Method() != "DELETE") return writeMethodNotAllowed(w);
    auto st = probe(ctx, w, *run);
    if (!st) return;
    // Blanks around the name are dropped: " loop0p1 " deletes loop0p1.
    return answer(w, disk::DeletePartition(ctx, *run, *st, base::TrimSpace(name)));
  }
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  // Decoded after the credential, the reverse of serveOperation: a bad body for an unknown server
  // gets the credential's error, not "invalid JSON".
  auto req = decodeBody<disk::CreatePartitionRequest>(r);
  if (!req) return writeErr(w, 400, "invalid JSON");
  auto st = probe(ctx, w, *run);
  if (!st) return;
  answer(w, disk::CreatePartition(ctx, *run, *st, *req));
}

void DisksArea::handleDiskResizePartition(httpd::ResponseWriter& w, httpd::Request& r, const ServerTarget& t) {
  if (r.Method() != "POST") return writeMethodNotAllowed(w);
  auto req = decodeBody<disk::ResizePartitionRequest>(r);
  if (!req) return writeErr(w, 400, "invalid JSON");
  // Set after decoding so that the path wins over the body: {"name":"other"} sent to
  // "disks/partitions/loop0p1/resize" still grows loop0p1.
  req->Name = std::string(base::TrimSpace(t.args.empty() ? std::string_view() : std::string_view(t.args[0])));
  auto run = diskCredentialRunner(core, w, r, t.id);
  if (!run) return;
  auto [ctx, cancel] = r.Context().WithTimeout(kResizeTimeout);
  auto st = probe(ctx, w, *run);
  if (!st) return;
  answer(w, disk::ResizePartition(ctx, *run, *st, *req));
}

}  // namespace varnok::server
