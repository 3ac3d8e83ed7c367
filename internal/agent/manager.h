// The run manager: the one registry of agent runs in the process. It starts
// runs under a cap of unfinished runs, finds them by id, keeps the 20 most
// recently finished ones findable, and admits the owner's decisions.
//
// Lock order: the manager lock may be held while a run lock is taken, never
// the reverse; Decide releases the manager lock before it takes the run lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/run.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnok::agent {

inline const base::Error ErrTooManyRuns = base::Error::Sentinel("已有其他任务在执行，请稍后再试");
inline const base::Error ErrRunNotFound = base::Error::Sentinel("任务不存在或已结束");
inline const base::Error ErrNotOwner = base::Error::Sentinel("无权操作该任务");
inline const base::Error ErrInvalidAction = base::Error::Sentinel("action 仅支持 approve/reject/stop/answer");
inline const base::Error ErrStaleDecision = base::Error::Sentinel("等待请求已变化，请刷新后重试");
inline const base::Error ErrInvalidAnswer = base::Error::Sentinel("回答不能为空且不能超过 16000 字节");

inline constexpr int kDefaultMaxConcurrent = 8;
inline constexpr size_t kKeptFinishedRuns = 20;
inline constexpr size_t kMaxAnswerBytes = 16000;

class Manager {
 public:
  // No runs, at most kDefaultMaxConcurrent unfinished ones.
  Manager() = default;
  // Stops every run and waits for its task.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The cap of unfinished runs; below 1 counts as 1. Runs already started go on.
  void SetMaxConcurrent(int n);
  [[nodiscard]] int MaxConcurrent() const;

  // Starts a run on a task of its own, its context a child of ctx (give a
  // background context so the run outlives the request). ErrTooManyRuns
  // when the cap of unfinished runs is reached.
  [[nodiscard]] base::Result<std::shared_ptr<Run>> Start(const base::Context& ctx, Observer observer, RunRequest req);

  // The run with that id, unfinished or among the kept finished ones.
  [[nodiscard]] std::shared_ptr<Run> Get(std::string_view id) const;

  // An owner's decision. "stop" aborts the run in any state; "approve",
  // "reject" and "answer" need exactly the pending decision's id and the
  // matching waiting state. Errors: ErrRunNotFound (unknown or finished),
  // ErrNotOwner, ErrInvalidAction, ErrStaleDecision, ErrInvalidAnswer.
  [[nodiscard]] base::Status Decide(std::string_view runID, std::string_view owner, std::string_view action,
                                    std::optional<Decision> decision);

  // The number of runs held, finished ones included (for tests).
  [[nodiscard]] size_t Size() const;

 private:
  void markDone(const std::string& id);
  // Drops the earliest finished runs beyond the newest kKeptFinishedRuns
  // into `out` (destroyed by the caller after it released the lock).
  void evictDoneLocked(std::vector<std::shared_ptr<Run>>& out);

  mutable std::mutex mu;  // the manager lock
  std::map<std::string, std::shared_ptr<Run>, std::less<>> runs;  // guarded by mu
  int maxConcurrent = kDefaultMaxConcurrent;                      // guarded by mu
};

}  // namespace varnok::agent
