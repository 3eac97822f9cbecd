// The unlock route: the secret from the request body, and the attempt.
#include "unlock/server.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/unicode.h"
#include "platform/crypto.h"
#include "platform/secret.h"
#include "platform/file.h"
#include "unlock/locate.h"
#include "unlock/server_internal.h"

namespace unlock {

namespace {

// Takes the member "secret" of the top-level JSON object from the parser's
// events (its name in any letter case; the last one given counts; a value
// other than a text counts as empty), so that no document holds a copy of
// it. The parser's buffer for the text is wiped as soon as it is copied.
class SecretMember {
 public:
  using json = nlohmann::json;

  explicit SecretMember(platform::Secret& secret) : secret_(secret) {}

  bool null() { return value(nullptr); }
  bool boolean(bool) { return value(nullptr); }
  bool number_integer(json::number_integer_t) { return value(nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return value(nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(nullptr); }
  bool string(json::string_t& text) {
    bool r = value(&text);
    platform::SecureWipe(text.data(), text.size());
    return r;
  }
  bool binary(json::binary_t&) { return value(nullptr); }
  bool start_object(std::size_t) {
    value(nullptr);
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    value(nullptr);
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::string_t& name) {
    // Members of the top-level object only.
    pending_ = depth_ == 1 && text::EqualFoldAscii(name, "secret");
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool value(const std::string* text) {
    if (!pending_) return true;
    pending_ = false;
    secret_.clear();
    if (text) secret_.append(*text);
    return true;
  }

  platform::Secret& secret_;
  int depth_ = 0;
  bool pending_ = false;
};

}  // namespace

void Server::handleUnlock(const Request&, Response& res, const ContentReader* body) {
  // The body and the secret are ours: wiped whichever way this ends, and
  // whenever they grow.
  platform::Secret secret;
  {
    platform::Secret text;
    if (body) {
      (*body)([&](const char* data, std::size_t n) {
        text.append(data, n);
        return true;
      });
    }
    SecretMember member(secret);
    // The whole body must be one JSON text; anything else gives no secret.
    const std::string_view json = text.str();
    if (!nlohmann::json::sax_parse(json.begin(), json.end(), &member)) secret.clear();
  }

  strovo::MutexLock lk(mu_);
  if (strovo::Status st = unlockLocked(secret.str()); !st) {
    WriteJSON(res, 401, ErrorJSON(UserError(st.error())));
  } else {
    WriteJSON(res, 200, OkJSON());
  }
}

void Server::SetClaim(platform::File claimed) {
  strovo::MutexLock lk(mu_);
  claim_ = std::move(claimed);
}

strovo::Status Server::Unlock(std::string_view secret) {
  strovo::MutexLock lk(mu_);
  return unlockLocked(secret);
}

strovo::Status Server::unlockLocked(std::string_view secret) {
  if (v_) return strovo::Status::Ok();  // open already: no new attempt
  // Through the run's claim when it has one (the program that holds a
  // stick keeps it from start to end); otherwise the attempt claims the
  // file itself and fails while another program holds it.
  auto v = claim_.is_open() ? vault::OpenClaimed(claim_, secret, true) : vault::Open(path_, secret, true);
  if (!v) return v.error();
  v_ = std::move(*v);
  return strovo::Status::Ok();
}

}  // namespace unlock
