// The WorkOS client as the console's OIDC sign-in provider, for a console
// whose sign-in goes through WorkOS single sign-on.
//
//   identity::WorkOS& workos = ...;
//   WorkOSLogin provider(workos);
//   Deps d{..., .sessions = &workos, .login = &workos, .login_provider = &provider};
//
// It holds a reference only; the WorkOS value must outlive it. Safe from
// several threads, as the client is.
#ifndef TEVU_INTERNAL_CONSOLE_WORKOS_LOGIN_H_
#define TEVU_INTERNAL_CONSOLE_WORKOS_LOGIN_H_

#include <string>
#include <string_view>

#include "internal/console/seams.h"
#include "internal/identity/workos.h"

namespace tevu::console {

class WorkOSLogin final : public LoginProvider, public IdPInitiatedLoginProvider {
 public:
  explicit WorkOSLogin(identity::WorkOS& workos) : workos_(workos) {}

  base::Result<std::string> AuthorizationURL(std::string_view state,
                                             std::string_view nonce) override {
    return workos_.AuthorizationURL(state, nonce);
  }
  base::Result<identity::AssertedIdentity> Exchange(const base::Context* ctx, std::string_view code,
                                                    std::string_view nonce) override {
    return workos_.Exchange(ctx, code, nonce);
  }
  base::Result<std::string> AuthorizationURLForConnection(std::string_view state,
                                                          std::string_view connection_id) override {
    return workos_.AuthorizationURLForConnection(state, connection_id);
  }
  IdPInitiatedLoginProvider* AsIdPInitiated() override { return this; }

 private:
  identity::WorkOS& workos_;
};

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_WORKOS_LOGIN_H_
