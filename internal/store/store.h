// The SQLite store (placeholder until the record operations land).
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"

struct sqlite3;

namespace varnok::store {

inline const base::Error ErrNotFound = base::Error::Sentinel("not found");

class Store {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Store>> Open(const std::string& path);
  [[nodiscard]] base::Status Close();
  ~Store();

 private:
  sqlite3* db = nullptr;
};

}  // namespace varnok::store
