// The reset of application data: the stores and folders removed, the credential stores wiped when
// asked, and the standard empty folders recreated.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// One credential store of the application home and what a reset without keepSecrets does with it.
struct ResetCredentialStore {
  enum class Kind {
    Folder,      // removed with everything in it
    File,        // every match removed when it is a regular file (the link, never what it points to)
    AppSecrets,  // the API keys: the keychain items and secrets.json
    Kept,        // left in place: it is the account, not a secret of this data
  };
  // Relative to the application home, "/"-separated; a "*" is any run of characters within
  // one name. What is removed is listed in "removed" by its path below the home.
  std::string name;
  Kind kind;
};

// Every credential store the reset knows of, in the order it wipes them. A subsystem that keeps a
// credential file in the application home adds it here.
const std::vector<ResetCredentialStore>& reset_credential_stores();

// Runs the reset. `stop_agents` disconnects the live session and stops every agent process first, so
// nothing writes into the folders being removed; its outcome is ignored. Answers {ok, dataRoot,
// removed, keptSecrets}; "Reset partially failed: {}" lists what could not be removed, "recreate dirs:
// {}" when the folders cannot be made again.
Result<Json> reset_app_data(bool keep_secrets, const std::function<void()>& stop_agents);

}  // namespace morvet
