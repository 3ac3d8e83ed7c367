// Shared by the hub's sources; not part of the package's interface.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sftp/client.h"

namespace varnok::sftp {

// The temporary file a step made and wrote, for the moment when its name is
// used again: the folder may be another user's, who can have moved it away
// and put a link or a file of their own in its place. Ok when the name
// still shows the file written (SameFile); otherwise ErrTempReplaced, and
// nothing is to be done with what is there now.
[[nodiscard]] base::Status StillWritten(const base::Context& ctx, SFTP& sf, const std::string& tempAt,
                                        const FileInfo& written, const std::string& temp);

// After the rename that put the file written in place: the target must show
// it. In a folder that others may write, what was renamed may not have
// been the file written (swapped between the look and the rename): then
// the answer says what stands at the target now, and that the bytes are
// not there.
[[nodiscard]] base::Status Landed(const base::Context& ctx, SFTP& sf, const std::string& targetAt,
                                  const FileInfo& written, const std::string& target);

}  // namespace varnok::sftp
