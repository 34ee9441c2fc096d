/*
 * Prints the references one tenant holds in custody, as an aligned table or, with --json, as an
 * array of records. The command checks the directory, opens custody and verifies the master key
 * before it asks for the listing, and a failure in any of these ends it before output begins. For
 * JSON each reference is copied into a wire struct whose codec fixes the field names; the table is
 * built straight from the references.
 */
#include <sstream>

#include "internal/base/flags/flags.h"
#include "internal/base/json/codec.h"
#include "internal/base/tabwriter/tabwriter.h"
#include "internal/base/text/format.h"
#include "internal/base/time/clock.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/secret/secret.h"
#include "internal/tevuctl/terminal.h"
#include "internal/timeutil/timeutil.h"

namespace tevu::tevuctl::secret {

using base::text::Sprintf;

namespace {

// One reference in `secret list --json`.
struct SecretRefWire {
  std::string secret_ref_id;
  std::string tenant_id;
  std::string name;
  std::string location;
  std::string handle;
  std::string expires_at;
  std::string created_at;
  std::string rotated_at;
};

// The pointer argument is never read; its type alone selects this overload. The codec is built on
// the first call and shared afterwards. Fields marked kOmitEmpty are left out of a record when
// their string is empty, while the others are always written.
const base::json::RecordCodec<SecretRefWire>& JsonCodec(const SecretRefWire*) {
  static const base::json::RecordCodec<SecretRefWire> codec(
      "tevuctl.secretRefWire",
      {
          {"secret_ref_id", &SecretRefWire::secret_ref_id},
          {"tenant_id", &SecretRefWire::tenant_id},
          {"name", &SecretRefWire::name},
          {"location", &SecretRefWire::location},
          {"handle", &SecretRefWire::handle, base::json::kOmitEmpty},
          {"expires_at", &SecretRefWire::expires_at, base::json::kOmitEmpty},
          {"created_at", &SecretRefWire::created_at},
          {"rotated_at", &SecretRefWire::rotated_at, base::json::kOmitEmpty},
      });
  return codec;
}

SecretRefWire SecretRefWireFrom(const types::SecretRef& r) {
  return SecretRefWire{
      .secret_ref_id = r.secret_ref_id,
      .tenant_id = r.tenant_id,
      .name = r.name,
      .location = types::String(r.location),
      .handle = r.handle,
      .expires_at = timeutil::FormatTime(r.expires_at),
      .created_at = timeutil::FormatTime(r.created_at),
      .rotated_at = timeutil::FormatTime(r.rotated_at),
  };
}

std::string Seconds(const base::Time& t) { return t.UTC().Format(base::kRFC3339); }

}  // namespace

int CmdSecretList(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("secret list", base::flags::ErrorHandling::kContinueOnError);
  fs.SetOutput(io.err);
  CustodyFlags flags;
  flags.Define(fs);
  bool* json = fs.Bool("json", false, "print the references as JSON");
  if (base::Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  if (!flags.Complete()) {
    return Fail(io, 2, "tevuctl secret list: --store, --master-key and --tenant are required");
  }
  // Listing reads: a mistyped custody directory is an error, not a new store.
  if (int code = RefuseOtherStore("list", flags.store_dir, io); code != 0) return code;
  if (base::Result<void> dir = RequireStoreDir(flags.store_dir, "custody directory", io.fs); !dir) {
    return Fail(io, 2, "tevuctl secret list: ", dir.error().Message());
  }
  base::Result<std::unique_ptr<secret::Custody>> custody =
      OpenCustody(flags.store_dir, flags.master_key_path, io.fs, io.clock);
  // Holds a placeholder error until custody is open; both branches below replace it. If opening
  // failed, the placeholder stays but is never shown, because the message is then taken from
  // custody.error().
  base::Result<std::vector<types::SecretRef>> refs = base::Error::New("unset");
  if (custody) {
    if (base::Result<void> verified = (*custody)->VerifyKey(flags.tenant); !verified) {
      refs = std::move(verified).error();
    } else {
      refs = (*custody)->List(flags.tenant);
    }
  }
  if (!custody || !refs) {
    return Fail(io, 1,
                "tevuctl secret list: ", (custody ? refs.error() : custody.error()).Message());
  }
  // Handled before the empty check, so a tenant without references still yields a JSON document
  // here and not the sentence meant for people.
  if (*json) {
    std::vector<SecretRefWire> wire;
    for (const types::SecretRef& r : *refs) wire.push_back(SecretRefWireFrom(r));
    base::Result<std::string> doc = base::json::Encode(wire, {.indent = "  "});
    if (!doc) {
      return Fail(io, 1, "tevuctl secret list: ", doc.error().Message());
    }
    io.out << *doc << "\n";
    return 0;
  }
  if (refs->empty()) {
    io.out << "no secrets stored for tenant " << TerminalText(flags.tenant) << " in "
           << TerminalText(flags.store_dir) << "\n";
    return 0;
  }
  // Read once, so that all rows are judged against the same instant.
  const base::Time now = io.clock.Now().UTC();
  base::tabwriter::Writer tw(io.out, 0, 0, 2, ' ', 0);
  tw.Write("SECRET_REF\tNAME\tLOCATION\tCREATED\tEXPIRES\tEXPIRED\n");
  for (const types::SecretRef& r : *refs) {
    // A zero expires_at means no expiry and gives "never" and "no". The comparison is strict: a
    // reference whose expiry equals now still shows "no", and "yes" appears only once now is
    // later.
    const bool expires = !r.expires_at.IsZero();
    // Quoted where needed, a name holds no tab or line feed to break its row.
    tw.Write(TerminalText(r.secret_ref_id) + "\t" + TerminalText(r.name) + "\t" +
             types::String(r.location) + "\t" + Seconds(r.created_at) + "\t" +
             (expires ? Seconds(r.expires_at) : "never") + "\t" +
             (expires && now.After(r.expires_at) ? "yes" : "no") + "\n");
  }
  (void)tw.Flush();
  // The table goes through tw, while this line is written directly to io.out, so it has to come
  // after the flush to stand below the rows.
  io.out << Sprintf("(%d reference(s); material is never listed)", refs->size()) << "\n";
  return 0;
}

}  // namespace tevu::tevuctl::secret
