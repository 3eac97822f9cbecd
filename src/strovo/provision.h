// Provisioning a stick and cloning one: the formats both commands own
// (the result line, the notice file hinweis.json) and the runs behind the
// handlers cmdProvision and cmdClone, which tests drive with their own
// output streams.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"
#include "strovo/commands.h"
#include "strovo/stick.h"

namespace strovo {

// The file-name form of a label: a-z, A-Z, 0-9, "-" and "_" stay, a blank
// becomes "-", every other character is dropped.
std::string sanitize(std::string_view label);

// What provision reports, success or failure, as one JSON line.
struct provisionResult {
  bool OK = false;
  std::string UUID;
  // Views of the secrets, which their owners keep (and wipe) beyond the
  // result's life.
  std::string_view RecoveryKey;
  std::string_view Password;
  std::string Container;
  std::string Label;
  bool CompanySlot = false;
  int Entropie = 0;
  bool ReadOnly = false;
  std::string Error;  // left out of the JSON when empty
};

// Compact JSON with the keys ok, uuid, recovery_key, password, container,
// label, company_slot, entropie_bits, readonly and, when set, error.
std::string provisionJSON(const provisionResult& r);

// How a run ended. failure is set only where main prints it ("-drive fehlt",
// clone's errors); otherwise exitNow says whether the process ends now
// with code (a result line with "ok" false, a flag error, -h).
struct RunEnd {
  Status failure;
  bool exitNow = false;
  int code = 0;
};

// The provision command with its output streams; cmdProvision wraps it.
RunEnd runProvision(const Args& args, std::ostream& out, std::ostream& err);

// The clone command with its output stream; cmdClone wraps it. args holds
// at least the template and the target.
Status runClone(const Args& args, std::ostream& out);

}  // namespace strovo
