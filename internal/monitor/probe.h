// The snapshot probe: one shell script that runs every probe of a snapshot on
// the host in a single remote command, and the reading of its reply.
//
// The script prints each probe's output under a marker line (">>HOST<<",
// ">>MEMINFO<<", ...); the reply is cut back into sections with
// base::SplitSections and every section is parsed into the Snapshot and the
// RawCounters. A probe that fails on the host leaves its field at its zero
// value; only a run that printed nothing at all fails the snapshot.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/monitor/snapshot.h"
#include "internal/sshx/sshx.h"

namespace varnok::monitor {

// The bound of one snapshot's remote run.
inline constexpr std::chrono::seconds kProbeTimeout{10};

// The probe script. The watched services (each written as one shell-quoted
// word) add a SERVICES section when the list is not empty; with
// secondCPUReading the script waits one second after the first /proc/stat
// reading and reads it again (STAT2), so that a first snapshot already has a
// measured CPU percentage. The script ends with the line "exit 0".
[[nodiscard]] std::string collectScript(const std::vector<std::string>& services, bool secondCPUReading);

// What one run of the script gave.
struct Batch {
  Snapshot snapshot;      // CPUReady, Nets and DiskIO are left to the Sampler
  RawCounters counters;
  base::Status status;    // failed only when the run failed and printed nothing
};

// Runs the script once through runner (kProbeTimeout) and parses the reply.
// A run that fails after printing something keeps what its sections give and
// reports no error; one that printed nothing gives a snapshot whose only set
// field is Error (the SSH layer's text) and all-zero counters.
[[nodiscard]] Batch collectBatch(const base::Context& ctx, sshx::CommandRunner& runner,
                                 const std::vector<std::string>& services, bool secondCPUReading);

}  // namespace varnok::monitor
