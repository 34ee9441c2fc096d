/*
 * Runs a table of provider results through the shared check and compares the whole message of each
 * refusal. A row with an empty expected text must pass; the others must fail, wrap the caller's
 * error and name their subject.
 */
#include "internal/types/provider_result.h"

#include <gtest/gtest.h>

#include <string>

namespace tevu::types {
namespace {

// A function-local static gives each call the same error object, so the error handed to the check
// is the one base::Is looks for.
const base::Error& ErrBad() {
  static const base::Error e = base::Error::New("x: bad request");
  return e;
}

TEST(CheckProviderResult, RefusesInOrderNamingTheSubject) {
  struct Case {
    const char* name;
    ProviderResultFacts facts;
    std::string want;  // empty: passes
  };
  // The first row breaks two rules, a blank id and an unknown outcome, and expects the id message,
  // which pins the order.
  const Case cases[] = {
      {"blank id before an unknown outcome",
       {"grant", " ", false, 9},
       "a provider result names no grant"},
      {"unknown outcome",
       {"surface", "s1", false, 9},
       "provider result for surface \"s1\" has an unknown outcome 9"},
      {"revocation not confirmed",
       {"grant", "g1", true, 2, true, false, false},
       "provider result for grant \"g1\" claims a revocation it did not confirm; a revocation the "
       "provider did not confirm is not a revocation"},
      {"unconfirmed and confirmed",
       {"grant", "g1", true, 4, false, true, true},
       "provider result for grant \"g1\" is marked unconfirmed and confirmed at once"},
      {"confirmed revocation", {"surface", "s1", true, 2, true, false, true}, ""},
      {"unconfirmed outcome", {"grant", "g1", true, 4, false, true, false}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<void> r = CheckProviderResult(c.facts, ErrBad());
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrBad()));
    EXPECT_EQ(r.error().Message(), "x: bad request: " + c.want);
  }
}

}  // namespace
}  // namespace tevu::types
