#include "internal/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "internal/base/strings.h"

namespace varnok::base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the loop goes on from got.
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      // A signal interrupted the call before it delivered anything; got still holds, so ask again.
      if (errno == EINTR) continue;
      return Fail(std::string("read random source: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto b = RandomBytes(n);
  if (!b) return std::unexpected(b.error());
  return HexEncode(*b);
}

}  // namespace varnok::base
