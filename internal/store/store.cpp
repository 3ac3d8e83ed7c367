#include "internal/store/store.h"

#include <sqlite3.h>

namespace varnok::store {

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  auto s = std::make_unique<Store>();
  if (sqlite3_open(path.c_str(), &s->db) != SQLITE_OK) {
    std::string msg = s->db ? sqlite3_errmsg(s->db) : "out of memory";
    sqlite3_close(s->db);
    s->db = nullptr;
    return base::Fail(msg);
  }
  return s;
}

base::Status Store::Close() {
  if (db && sqlite3_close(db) != SQLITE_OK) return base::Fail(sqlite3_errmsg(db));
  db = nullptr;
  return base::Ok();
}

Store::~Store() { (void)Close(); }

}  // namespace varnok::store
