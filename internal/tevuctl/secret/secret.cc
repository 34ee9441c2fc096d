// `tevuctl secret`: credential custody of one tenant. Values come only from
// standard input, never from an argument (arguments show in the process
// table), and material is never printed, listed or echoed.
#include "internal/tevuctl/secret/secret.h"

#include <ostream>

#include "internal/base/text/format.h"
#include "internal/base/time/time.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/family.h"
#include "internal/tevuctl/help.h"
#include "internal/tevuctl/main.h"
#include "internal/tevuctl/terminal.h"

namespace tevu::tevuctl::secret {

using base::text::Sprintf;

// Pairs each action word with its handler and leaves the dispatch to RunFamily. The list in
// .expected is separate text, so a new action has to be added both there and in kActions.
int CmdSecret(std::span<const std::string> args, Io& io) {
  static const FamilyAction kActions[] = {
      {"put", CmdSecretPut},       {"list", CmdSecretList},     {"rotate", CmdSecretRotate},
      {"delete", CmdSecretDelete}, {"keygen", CmdSecretKeygen},
  };
  static const Family kSecret{.name = "secret",
                              .actions = kActions,
                              .expected = "put, list, rotate, delete or keygen",
                              .missing = MissingAction::kExpected,
                              .unknown = UnknownAction::kExpected};
  return RunFamily(kSecret, args, io);
}

// The flag set keeps pointers to these members, so the struct must stay in place until Parse has
// run. The empty defaults are what Complete() tests: a flag left out and one given an empty value
// are both treated as missing.
void CustodyFlags::Define(base::flags::FlagSet& fs) {
  fs.StringVar(&store_dir, "store", "", "custody directory");
  fs.StringVar(&master_key_path, "master-key", "", "32-byte master key file (base64 or raw)");
  fs.StringVar(&tenant, "tenant", "", "tenant id");
}

// Registers only the two selectors. The tenant must be filled in by the caller, and the rule that
// exactly one selector is given is enforced in ResolveSecretRef.
void RefSelector::Define(base::flags::FlagSet& fs) {
  fs.StringVar(&name, "name", "", "display name of the existing reference");
  fs.StringVar(&secret_ref, "secret-ref", "", "reference id of the existing reference");
}

// The commands that open custody call this before OpenCustody, so a directory holding another kind
// of store is refused before it is opened as custody.
int RefuseOtherStore(std::string_view action, std::string_view store_dir, Io& io) {
  const StoreFlag kinds[] = {{"store", store_dir, fsutil::StoreKind::kCustody}};
  if (base::Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return Fail(io, 2, "tevuctl secret ", action, ": ", k.error().Message());
  }
  return 0;
}

int RequireValueStdin(std::string_view action, Io& io) {
  return Fail(io, 2, "tevuctl secret ", action,
              ": --value-stdin is required; the credential value is never accepted as an argument "
              "because command-line arguments are visible in the process table");
}

int ReadCredential(std::string_view action, std::string_view what, Io& io, std::string& material) {
  if (base::Result<void> read = ReadSecretStdin(io.in, material); !read) {
    return Fail(io, 2, "tevuctl secret ", action,
                ": read value from stdin: ", read.error().Message());
  }
  // Tested after the line ending was trimmed, so an input of just a line feed, as from an empty
  // echo, counts as empty and is refused.
  if (material.empty()) {
    return Fail(io, 2, "tevuctl secret ", action,
                ": refusing to store an empty credential; pipe the ", what, " on stdin");
  }
  return 0;
}

Resolved ResolveSecretRef(secret::Custody& custody, const RefSelector& sel, std::string_view verb,
                          Io& io) {
  // Both sides are equal when neither selector is given (true == true) and when both are (false ==
  // false); only one alone gets past. From here on, an empty name therefore means that
  // --secret-ref was used.
  if (sel.name.empty() == sel.secret_ref.empty()) {
    io.err << Sprintf("tevuctl secret %s: exactly one of --name or --secret-ref is required", verb)
           << "\n";
    return {2, {}};
  }
  base::Result<std::vector<types::SecretRef>> refs = custody.List(sel.tenant);
  if (!refs) {
    io.err << Sprintf("tevuctl secret %s: list custody: %v", verb, refs.error()) << "\n";
    return {1, {}};
  }
  // Matches are exact and the first one wins. The reference is copied into the result, because the
  // list it comes from ends with this function.
  for (const types::SecretRef& r : *refs) {
    if (sel.name.empty() ? r.secret_ref_id == sel.secret_ref : r.name == sel.name) return {0, r};
  }
  const std::string given = sel.name.empty() ? "--secret-ref " + TerminalText(sel.secret_ref)
                                             : "--name " + TerminalText(sel.name);
  io.err << Sprintf(
                "tevuctl secret %s: no reference matches %s for tenant %q; refusing to %s nothing "
                "(secret put creates a reference)",
                verb, given, sel.tenant, verb)
         << "\n";
  // A selector that matches nothing exits with 1, like a failed listing; 2 is kept for wrong use
  // of the selectors.
  return {1, {}};
}

// Put and rotate pass the reference custody returned, so the id and expiry shown are those of the
// stored reference, not those the flags asked for. The action text is printed as it is, which
// suits the fixed strings passed today; text chosen by a user would need TerminalText.
void PrintSecretResult(std::ostream& out, std::string_view store_dir, const types::SecretRef& ref,
                       std::string_view action) {
  // Every value a user chose is shown terminal-safe, so that no name can
  // forge a result line or steer the terminal.
  out << "store:      " << TerminalText(store_dir) << "\n"
      << "tenant:     " << TerminalText(ref.tenant_id) << "\n"
      << "action:     " << action << "\n"
      << "secret_ref: " << TerminalText(ref.secret_ref_id) << "\n"
      << "name:       " << TerminalText(ref.name) << "\n"
      << "location:   " << types::String(ref.location) << "\n"
      << "created:    " << ref.created_at.UTC().Format(base::kRFC3339) << "\n"
      << "expires:    "
      << (ref.expires_at.IsZero() ? std::string("never")
                                  : ref.expires_at.UTC().Format(base::kRFC3339))
      << "\n";
}

}  // namespace tevu::tevuctl::secret
