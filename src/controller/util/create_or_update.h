#pragma once

#include <string>

#include "kube/client/client.h"
#include "kube/core/json.h"
#include "kube/core/result.h"

namespace rulewarden::util {

// The outcome of CreateOrUpdate: the result text of the last attempt ("created",
// "updated", "unchanged", or empty when the attempt failed before deciding) and the error.
struct CreateOrUpdateResult {
  std::string operation;
  kube::Status status;
};

// Writes the desired unstructured object: labels, annotations, owner references and every
// top-level field but metadata and status replace the live ones; nothing else of the live
// object is touched. A live object that is what the server made of this same desired
// object when it was last written (its defaults filled in) is left alone. An object that another existing intent
// controls is not written: that fails with the AlreadyExists error of a refused controller reference, naming the owner.
// An object is created only for an intent that the server still holds (see
// ConfirmControllerOnServer); otherwise this fails with NotFound.
// Runs under a background context, retried on conflict with the default conflict back-off.
// On "created" or "updated" desired receives the server's copy; on a failure it stays as
// the caller built it.
CreateOrUpdateResult CreateOrUpdate(kube::Json& desired, kube::Client& client);

}  // namespace rulewarden::util
