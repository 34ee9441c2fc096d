// The command line's verbs that take no positional argument, shared by the
// in-process and the built-binary tests of the command-line edges.
#ifndef TEVU_INTERNAL_TEVUCTL_VERBS_FIXTURE_TEST_H_
#define TEVU_INTERNAL_TEVUCTL_VERBS_FIXTURE_TEST_H_

#include <string>
#include <vector>

namespace tevu::tevuctl::testing {

// One verb of the command line: the words that name it, one of its flags
// with a value, and a later flag that a stray word in between would drop.
struct Verb {
  // Rows fill the struct by position, and the three members after this one are all plain strings,
  // so a row with two of them swapped still compiles and only misleads the tests. The words stand
  // in command-line order, one element for each word: {"surface", "budget", "check"} is three
  // arguments, not one string with spaces.
  std::vector<std::string> words;
  // Held without its leading dashes, unlike `later`, so whoever builds the command line has to add
  // them: "export" stands for --export.
  std::string flag;
  // Kept apart from the flag's name, so a test can pass the two as separate arguments or join them
  // with "=". It may be empty: the version row pairs "json" with "", so code that uses it can't
  // assume there is text here.
  std::string value;
  // A complete argument, dashes included, with any value already joined by "=", so it is passed on
  // as it stands. For verify, a stray word between --export and --json leaves --json among the
  // leftovers, and CmdVerify returns 2 before it loads a key or opens the export. It may name the
  // same flag as `flag`, as in the rows for secret keygen, pack list and journal recover, so the
  // two can't be taken as distinct.
  std::string later;
};

// Every verb that takes no positional argument. Values are paths inside
// the test's directory (or plain words); none of them has to exist, because
// the leftover word is refused before anything is opened.
inline std::vector<Verb> Verbs(const std::string& d) {
  // One path stands in for a registry, a store, a key or an export alike, which works only while
  // the leftover word is refused first; a verb that opened its input earlier would fail for
  // another reason. With d = "/t" this is "/t/f", and the verify row reads {"verify"}, "export",
  // "/t/f", "--json". Rows that name a directory mostly take d itself. The strings are copies, so
  // the result may outlive d.
  const std::string f = d + "/f";
  return {
      {{"verify"}, "export", f, "--json"},
      {{"prove"}, "export", f, "--seq=1"},
      {{"inspect"}, "export", f, "--json"},
      {{"keygen"}, "out", f, "--pub=" + d + "/elsewhere.pub"},
      {{"version"}, "json", "", "--json"},
      {{"coverage"}, "journal", d, "--tenant=acme"},
      {{"report"}, "export", f, "--html"},
      {{"simulate"}, "journal", d, "--change=" + f},
      {{"demo"}, "registry", f, "--store=" + d},
      {{"demo-platform"}, "registry", f, "--state=" + d},
      {{"evidence", "pack"}, "journal", d, "--out=" + d + "/pack"},
      {{"evidence", "verify"}, "pack", d, "--pubkey=" + f},
      {{"action-bundle", "build"}, "journal", d, "--out=" + d + "/b.tar.gz"},
      {{"action-bundle", "verify"}, "archive", f, "--json"},
      {{"capability", "add"}, "registry", f, "--id=x"},
      {{"capability", "list"}, "registry", f, "--json"},
      {{"resource", "add"}, "registry", f, "--tenant=acme"},
      {{"resource", "list"}, "registry", f, "--tenant=acme"},
      {{"bundle", "sign"}, "rules", f, "--out=" + d + "/b.json"},
      {{"bundle", "verify"}, "bundle", f, "--json"},
      {{"bundle", "show"}, "bundle", f, "--json"},
      {{"surface", "add"}, "store", f, "--tenant=acme"},
      {{"surface", "list"}, "store", f, "--tenant=acme"},
      {{"surface", "show"}, "store", f, "--tenant=acme"},
      {{"surface", "plan"}, "store", f, "--tenant=acme"},
      {{"surface", "apply"}, "store", f, "--tenant=acme"},
      {{"surface", "revoke"}, "store", f, "--tenant=acme"},
      {{"surface", "inspect"}, "store", f, "--tenant=acme"},
      {{"surface", "budget", "check"}, "store", f, "--tenant=acme"},
      {{"provision", "plan"}, "store", f, "--tenant=acme"},
      {{"provision", "apply"}, "store", f, "--tenant=acme"},
      {{"provision", "revoke"}, "store", f, "--tenant=acme"},
      {{"provision", "inspect"}, "store", f, "--tenant=acme"},
      {{"provision", "list"}, "store", f, "--tenant=acme"},
      {{"provision", "show"}, "store", f, "--tenant=acme"},
      {{"retention", "plan"}, "journal", d, "--policy=" + f},
      {{"retention", "apply"}, "journal", d, "--apply"},
      {{"store", "migrate"}, "from", d, "--dry-run"},
      {{"identity", "import"}, "identity", f, "--tenant=acme"},
      {{"identity", "review"}, "identity", f, "--tenant=acme"},
      {{"identity", "show"}, "identity", f, "--json"},
      {{"identity", "team", "upsert"}, "identity", f, "--team=t"},
      {{"identity", "team", "show"}, "identity", f, "--json"},
      {{"identity", "away"}, "identity", f, "--actor=kim"},
      {{"secret", "put"}, "store", d, "--tenant=acme"},
      {{"secret", "list"}, "store", d, "--tenant=acme"},
      {{"secret", "keygen"}, "out", f, "--out=" + d + "/k2"},
      {{"secret", "rotate"}, "store", d, "--tenant=acme"},
      {{"secret", "delete"}, "store", d, "--tenant=acme"},
      {{"pack", "list"}, "packs", d, "--packs=" + d},
      {{"estate", "init"}, "dir", d + "/estate", "--tenant=acme"},
      {{"estate", "ingest"}, "registry", f, "--dir=" + d},
      {{"estate", "convert"}, "registry", f, "--custody-out=" + d + "/c.json"},
      {{"import", "openapi"}, "from", f, "--registry=" + f},
      {{"import", "kong"}, "from", f, "--registry=" + f},
      {{"import", "mcp"}, "from", f, "--registry=" + f},
      {{"inventory", "aws"}, "from", f, "--registry=" + f},
      {{"inventory", "azure"}, "from", f, "--registry=" + f},
      {{"inventory", "gcp"}, "from", f, "--registry=" + f},
      {{"inventory", "okta"}, "from", f, "--registry=" + f},
      {{"inventory", "entra"}, "from", f, "--registry=" + f},
      {{"lifecycle", "onboard"}, "agent", f, "--store=" + d},
      {{"lifecycle", "offboard"}, "agent", "agent:klc1", "--apply"},
      {{"grant", "request"}, "access", d, "--journal=" + d},
      {{"grant", "approve"}, "access", d, "--journal=" + d},
      {{"grant", "deny"}, "access", d, "--journal=" + d},
      {{"grant", "return"}, "access", d, "--journal=" + d},
      {{"grant", "escalate"}, "access", d, "--journal=" + d},
      {{"grant", "review"}, "access", d, "--journal=" + d},
      {{"grant", "list"}, "access", d, "--json"},
      {{"grant", "revoke"}, "access", d, "--journal=" + d},
      {{"freeze", "engage"}, "freeze", d, "--journal=" + d},
      {{"freeze", "lift"}, "freeze", d, "--journal=" + d},
      {{"freeze", "status"}, "freeze", d, "--json"},
      {{"journal", "recover"}, "journal", d, "--journal=" + d},
  };
}

}  // namespace tevu::tevuctl::testing

#endif  // TEVU_INTERNAL_TEVUCTL_VERBS_FIXTURE_TEST_H_
