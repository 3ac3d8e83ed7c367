// Submission of a plugin to the publisher's review service: the record of
// one plugin's submission and the upload body.
//
// A submission whose outcome is uncertain (status "unknown") can only be
// retried with the very same package, request id and status token, so the
// review service can recognise it; the record is therefore saved before
// anything is sent, and leaves "unknown" only on a valid receipt or status
// answer, or when the service refused a fresh upload outright.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace varnok::plugins {

// The state of a submission as the administrator sees it, and the answer of
// both publication routes.
struct PublicationView {
  std::string submissionID;  // the service's id; the request id until a receipt came
  std::string marketID;
  std::string version;
  std::string status;  // "draft", "unknown", "pending", "approved", "rejected", "failed"
  std::string message;

  // {"submission_id", "market_id", "version", "status", "message"}; the id
  // and the message left out when empty.
  [[nodiscard]] base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// What is kept of one plugin's latest submission. The token is kept sealed
// by the caller; this record only carries the text it is given.
struct PublicationRecord {
  PublicationView view;
  std::string requestID;  // 32 hex digits, repeated unchanged on retries
  std::string token;      // the status token as stored
  std::string sha256;     // of the submitted package, hex

  // Compact {"view", "request_id", "token", "sha256"}.
  [[nodiscard]] base::Json ToJson() const;
  [[nodiscard]] base::Status FromJson(const base::Json& j);
};

// The settings key of a plugin's record: "plugin_publication:" and its id.
std::string PublicationKey(std::string_view pluginID);

// True for a status the review service may answer.
bool ReviewStatusValid(std::string_view status);

// The upload of a submission as multipart/form-data: the fields
// "request_id" and "status_token", then the file part "file" named
// "<market id>.zip" (application/octet-stream) holding the package.
struct SubmissionBody {
  std::string contentType;  // with its boundary
  std::string body;
};
[[nodiscard]] base::Result<SubmissionBody> BuildSubmission(std::string_view requestID, std::string_view token,
                                                           std::string_view marketID, std::string_view package);

}  // namespace varnok::plugins
