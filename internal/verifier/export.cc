#include "internal/verifier/export.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/write.h"
#include "internal/base/sys/memory.h"
#include "internal/base/sys/parallel.h"
#include "internal/base/text/floats.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/fsutil/line_reader.h"
#include "internal/fsutil/regular_file.h"
#include "internal/hash/canonical.h"
#include "internal/hash/canonical_number.h"
#include "internal/verifier/internal_line.h"

namespace tevu::verifier {

using base::Result;
using base::text::Errorf;

const base::Error& ErrMalformed() {
  static const base::Error err = base::Error::New("verifier: malformed export");
  return err;
}

const base::json::RecordCodec<TombstoneView>& JsonCodec(const TombstoneView*) {
  static const base::json::RecordCodec<TombstoneView> codec(
      "verifier.TombstoneView",
      {
          {"from_sequence", &TombstoneView::from_sequence},
          {"to_sequence", &TombstoneView::to_sequence},
          {"reason", &TombstoneView::reason},
          {"authorised_by", &TombstoneView::authorised_by},
          {"policy_id", &TombstoneView::policy_id, base::json::kOmitEmpty},
          {"record_count", &TombstoneView::record_count, base::json::kOmitEmpty},
          {"receipt_count", &TombstoneView::receipt_count, base::json::kOmitEmpty},
          {"removed_at", &TombstoneView::removed_at},
      },
      base::json::KeyMatch::kExact);
  return codec;
}

const base::json::RecordCodec<TimestampView>& JsonCodec(const TimestampView*) {
  static const base::json::RecordCodec<TimestampView> codec(
      "verifier.TimestampView",
      {
          {"authority", &TimestampView::authority},
          {"digest", &TimestampView::digest},
          {"time", &TimestampView::time},
          {"token", &TimestampView::token},
          {"noop", &TimestampView::noop},
          {"verified", &TimestampView::verified},
      },
      base::json::KeyMatch::kExact);
  return codec;
}

const base::json::RecordCodec<WitnessView>& JsonCodec(const WitnessView*) {
  static const base::json::RecordCodec<WitnessView> codec(
      "verifier.WitnessView",
      {
          {"witness_id", &WitnessView::witness_id},
          {"public_key", &WitnessView::public_key},
          {"signature", &WitnessView::signature},
          {"signed_at", &WitnessView::signed_at},
          {"key_holder", &WitnessView::key_holder},
      },
      base::json::KeyMatch::kExact);
  return codec;
}

namespace internal {

const base::json::RecordCodec<ExportLine>& JsonCodec(const ExportLine*) {
  static const base::json::RecordCodec<ExportLine> codec(
      "verifier.exportLine",
      {
          {"type", &ExportLine::type},
          {"tenant_id", &ExportLine::tenant_id},
          {"sequence", &ExportLine::sequence},
          {"record_hash", &ExportLine::record_hash},
          {"intent_id", &ExportLine::intent_id},
          {"actor_id", &ExportLine::actor_id},
          {"capability", &ExportLine::capability},
          {"tier", &ExportLine::tier},
          {"allowed", &ExportLine::allowed},
          {"grant_id", &ExportLine::grant_id},
          {"amount_usd", &ExportLine::amount_usd},
          {"occurred_at", &ExportLine::occurred_at},
          {"linked_at", &ExportLine::linked_at},
          {"tombstone", &ExportLine::tombstone},
          {"chain_hash", &ExportLine::chain_hash},
          {"leaf", &ExportLine::leaf},
          {"schema", &ExportLine::schema},
          {"log_id", &ExportLine::log_id},
          {"exported_at", &ExportLine::exported_at},
          {"entry_count", &ExportLine::entry_count},
          {"head", &ExportLine::head},
          {"public_key", &ExportLine::public_key},
          {"pre_anchor", &ExportLine::pre_anchor},
          {"key_id", &ExportLine::key_id},
          {"algorithm", &ExportLine::algorithm},
          {"timestamp", &ExportLine::timestamp},
          {"witnesses", &ExportLine::witnesses},
      },
      base::json::KeyMatch::kExact);
  return codec;
}

namespace {

// The export is hashed and signed: a line that names a key twice, or in two
// letter cases, is refused rather than read one way of two.
Result<ExportLine> DecodeExact(std::string_view line) {
  return base::json::Decode<ExportLine>(line, base::json::DecodeMode::kLenient,
                                        base::json::RepeatedKeys::kRefuse);
}

}  // namespace

Result<ExportLine> DecodeLine(std::string_view line, LineDecoders decoders) {
  if (decoders == LineDecoders::kFastThenExact) {
    ExportLine fast;
    if (ScanLine(line, fast)) return fast;
  }
  return DecodeExact(line);
}

}  // namespace internal

namespace {

using internal::ExportLine;
using internal::LineDecoders;

// The leaf preimage: the entry without its chain link and leaf.
struct EntryPreimage {
  std::string actor_id;
  bool allowed = false;
  double amount_usd = 0;
  std::string capability;
  std::string grant_id;
  std::string intent_id;
  base::Time linked_at;
  base::Time occurred_at;
  std::string record_hash;
  uint64_t sequence = 0;
  std::string tenant_id;
  int64_t tier = 0;
  std::optional<TombstoneView> tombstone;
};

const base::json::RecordCodec<EntryPreimage>& JsonCodec(const EntryPreimage*) {
  static const base::json::RecordCodec<EntryPreimage> codec(
      "verifier.entryPreimage",
      {
          {"actor_id", &EntryPreimage::actor_id},
          {"allowed", &EntryPreimage::allowed},
          {"amount_usd", &EntryPreimage::amount_usd},
          {"capability", &EntryPreimage::capability},
          {"grant_id", &EntryPreimage::grant_id},
          {"intent_id", &EntryPreimage::intent_id},
          {"linked_at", &EntryPreimage::linked_at},
          {"occurred_at", &EntryPreimage::occurred_at},
          {"record_hash", &EntryPreimage::record_hash},
          {"sequence", &EntryPreimage::sequence},
          {"tenant_id", &EntryPreimage::tenant_id},
          {"tier", &EntryPreimage::tier},
          {"tombstone", &EntryPreimage::tombstone, base::json::kOmitEmpty},
      });
  return codec;
}

// Moves the entry fields of `line` over `e`.
void MoveEntry(ExportLine& line, EntryView& e) {
  e.tenant_id = std::move(line.tenant_id);
  e.sequence = line.sequence;
  e.record_hash = std::move(line.record_hash);
  e.intent_id = std::move(line.intent_id);
  e.actor_id = std::move(line.actor_id);
  e.capability = std::move(line.capability);
  e.tier = line.tier;
  e.allowed = line.allowed;
  e.grant_id = std::move(line.grant_id);
  e.amount_usd = line.amount_usd;
  e.occurred_at = line.occurred_at;
  e.linked_at = line.linked_at;
  e.tombstone = std::move(line.tombstone);
  e.chain_hash = std::move(line.chain_hash);
  e.leaf = std::move(line.leaf);
}

// The fast scanner over a fresh `out` that starts with the buffers of the
// long texts of `spare`, an entry of an earlier run whose slot is being
// reused (those texts are left empty), so that once a run's slots have held
// entries its entries take no new memory.
bool ScanLineReusing(std::string_view line, EntryView& spare, ExportLine& out) {
  auto lend = [](std::string& from, std::string& to) {
    from.clear();
    to.swap(from);
  };
  lend(spare.record_hash, out.record_hash);
  lend(spare.chain_hash, out.chain_hash);
  lend(spare.leaf, out.leaf);
  return internal::ScanLine(line, out);
}

// The longest line the reader takes, line feed included.
constexpr size_t kMaxLine = 4 << 20;

using fsutil::LineReader;

// How many lines are read and decoded together, and the bytes that close a
// run early.
constexpr size_t kRunLines = 64;
constexpr size_t kRunBytes = 64 << 10;
// The line text read ahead of the lines handed over, past which the reader
// waits: long lines are read no further ahead than short ones.
constexpr size_t kAheadBytes = 16 << 20;

// One run of lines on its way through the reader: read on the reading
// thread, decoded (and its entries digested) on any, delivered in file order.
// A well-formed entry line is kept as its entry alone; any other line as
// what its decoder gave.
struct Run {
  struct Span {
    size_t offset = 0;
    size_t size = 0;
    size_t number = 0;  // the physical line
  };
  struct Decoded {
    bool entry = false;
    size_t index = 0;  // in `entries` or in `others`
  };
  std::string text;  // the trimmed lines, one after another
  std::vector<Span> lines;
  std::vector<Decoded> decoded;                 // per line
  std::vector<EntryView> entries;               // the run's entries in order, then spare slots
  std::vector<internal::EntryDigests> digests;  // per entry, when digested
  std::vector<Result<ExportLine>> others;
  std::optional<base::Error> read_error;  // met after the lines

  std::string_view Line(size_t i) const {
    return std::string_view(text).substr(lines[i].offset, lines[i].size);
  }
};

// Reads the lines of `reader` into `visitor`; see LoadExportReader. Runs of
// lines are decoded, and their entries digested when `digesting` is given
// (it is then the visitor), on all cores while the file is read on, and are
// handed over in file order, so the first refusal is the one a line-by-line
// read would meet.
Result<void> ReadExport(LineReader& reader, ExportVisitor& visitor,
                        LineDecoders decoders = LineDecoders::kFastThenExact,
                        internal::DigestingVisitor* digesting = nullptr) {
  bool have_header = false;
  bool have_body = false;
  auto dispatch_entry = [&](EntryView& entry, internal::EntryDigests* digests) {
    if (have_header) {
      if (digests != nullptr) {
        digesting->OnDigestedEntry(entry, *digests);
      } else {
        visitor.OnEntry(std::move(entry));
      }
    }
    have_body = true;
  };
  auto dispatch = [&](size_t line_no, Result<ExportLine>& parsed) -> Result<void> {
    if (!parsed) return Errorf("%w: line %d: %v", ErrMalformed(), line_no, parsed.error());
    ExportLine& l = *parsed;
    if (l.type.empty()) {
      return Errorf("%w: line %d: missing type discriminator", ErrMalformed(), line_no);
    }
    if (l.type == "anchor") {
      AnchorView a;
      if (l.head) a.head = std::move(*l.head);
      a.key_id = std::move(l.key_id);
      a.algorithm = std::move(l.algorithm);
      a.timestamp = std::move(l.timestamp);
      a.witnesses = std::move(l.witnesses);
      if (have_header) visitor.OnAnchor(std::move(a));
      have_body = true;
    } else if (l.type == "header") {
      if (have_header) return Errorf("%w: line %d: duplicate header", ErrMalformed(), line_no);
      if (have_body) {
        return Errorf("%w: line %d: header must be the first line", ErrMalformed(), line_no);
      }
      have_header = true;
      HeaderView h;
      h.schema = std::move(l.schema);
      h.log_id = std::move(l.log_id);
      h.tenant_id = std::move(l.tenant_id);
      h.exported_at = l.exported_at;
      h.entry_count = l.entry_count;
      if (l.head) h.head = std::move(*l.head);
      h.public_key = std::move(l.public_key);
      h.pre_anchor = l.pre_anchor;
      visitor.OnHeader(std::move(h));
    } else {
      return Errorf("%w: line %d: unknown line type %q", ErrMalformed(), line_no, l.type);
    }
    return base::Ok();
  };
  size_t line_no = 0;
  bool read_all = false;
  size_t ahead = 0;  // the text of the runs read and not yet handed over
  auto fill = [&](Run& run) {
    run.text.clear();
    run.lines.clear();
    run.read_error.reset();
    while (!read_all && run.lines.size() < kRunLines && run.text.size() < kRunBytes) {
      Result<std::optional<fsutil::Line>> next = reader.Next();
      if (!next) {
        read_all = true;
        if (base::Is(next.error(), fsutil::ErrLineTooLong())) {
          run.read_error = Errorf(
              "%w: read export: %v", ErrMalformed(),
              base::text::Sprintf("line %d is longer than %d bytes", line_no + 1, kMaxLine - 1));
        } else {
          run.read_error = Errorf("%w: read export: %v", ErrMalformed(), next.error());
        }
        break;
      }
      if (!next->has_value()) {
        read_all = true;
        break;
      }
      ++line_no;
      std::string_view line = base::text::TrimSpace((*next)->text);
      if (line.empty()) continue;
      run.lines.push_back({run.text.size(), line.size(), line_no});
      run.text += line;
    }
    ahead += run.text.size();
    return !run.lines.empty() || run.read_error.has_value();
  };
  auto work = [&](Run& run) {
    run.decoded.clear();
    run.others.clear();
    // The entry slots, and the digests beside them, keep what they held for
    // an earlier run, so that their storage is reused.
    size_t entries = 0;
    for (size_t i = 0; i < run.lines.size(); ++i) {
      if (entries == run.entries.size()) run.entries.emplace_back();
      EntryView& slot = run.entries[entries];
      // DecodeLine, with an entry the fast scanner takes moved straight to
      // its slot.
      ExportLine fast;
      const bool scanned =
          decoders == LineDecoders::kFastThenExact && ScanLineReusing(run.Line(i), slot, fast);
      if (scanned && fast.type == "entry") {
        run.decoded.push_back({.entry = true, .index = entries++});
        MoveEntry(fast, slot);
        continue;
      }
      Result<ExportLine> d =
          scanned ? Result<ExportLine>(std::move(fast)) : internal::DecodeExact(run.Line(i));
      if (d && d->type == "entry") {
        run.decoded.push_back({.entry = true, .index = entries++});
        MoveEntry(*d, slot);
      } else {
        run.decoded.push_back({.entry = false, .index = run.others.size()});
        run.others.push_back(std::move(d));
      }
    }
    if (run.digests.size() < entries) run.digests.resize(entries);
    if (digesting != nullptr) {
      digesting->Digest(std::span<const EntryView>(run.entries).first(entries),
                        std::span(run.digests).first(entries));
    }
  };
  Result<void> status = base::Ok();
  auto take = [&](Run& run) {
    ahead -= run.text.size();
    for (size_t i = 0; i < run.lines.size(); ++i) {
      const Run::Decoded d = run.decoded[i];
      if (d.entry) {
        dispatch_entry(run.entries[d.index],
                       digesting != nullptr ? &run.digests[d.index] : nullptr);
        continue;
      }
      status = dispatch(run.lines[i].number, run.others[d.index]);
      if (!status) return false;
    }
    if (run.read_error) {
      status = *std::move(run.read_error);
      return false;
    }
    return true;
  };
  const size_t threads = base::sys::DefaultThreads();
  base::sys::Pipeline<Run>(
      4 * threads, fill, work, take, [&] { return ahead < kAheadBytes; }, threads);
  if (!status) return status;
  if (!have_header) return Errorf("%w: no header line", ErrMalformed());
  return base::Ok();
}

// Collects the lines into an ExportFile, from an input of `input_bytes`
// bytes (nullopt: not known).
class Collector final : public ExportVisitor {
 public:
  explicit Collector(std::optional<uint64_t> input_bytes) : input_bytes_(input_bytes) {}

  void OnHeader(HeaderView header) override {
    file.header = std::move(header);
    // Room for the entries the header declares, but never more room than
    // the input has bytes, so that a false count cannot push memory past the
    // file's own size (a usual entry line is about as long as an entry; an
    // export of shorter lines grows its room again): the entries are moved
    // in one after another on the reading thread, and growing into a new
    // buffer each time the last fills would move every entry again and fault
    // in each page of the new buffer while the decoding threads wait.
    const uint64_t most = input_bytes_
                              ? std::min(*input_bytes_ / sizeof(EntryView) + 1, kReserveEntries)
                              : kReserveUnsized;
    base::sys::ReserveOnLargePages(file.entries,
                                   static_cast<size_t>(std::min(file.header.entry_count, most)));
  }
  void OnEntry(EntryView entry) override { file.entries.push_back(std::move(entry)); }
  void OnAnchor(AnchorView anchor) override { file.anchors.push_back(std::move(anchor)); }
  ExportFile file;

 private:
  static constexpr uint64_t kReserveEntries = 1 << 20;
  static constexpr uint64_t kReserveUnsized = 1 << 16;
  std::optional<uint64_t> input_bytes_;
};

}  // namespace

Result<ExportFile> internal::ParseExportUsing(std::string_view text, LineDecoders decoders) {
  LineReader reader(
      [&text](char* buf, size_t n) -> Result<size_t> {
        const size_t k = std::min(n, text.size());
        std::memcpy(buf, text.data(), k);
        text.remove_prefix(k);
        return k;
      },
      kMaxLine);
  Collector c(text.size());
  if (Result<void> r = ReadExport(reader, c, decoders); !r) return std::move(r).error();
  return std::move(c.file);
}

Result<ExportFile> ParseExport(std::string_view text) {
  return internal::ParseExportUsing(text, LineDecoders::kFastThenExact);
}

namespace {

Result<void> ReadStream(std::istream& in, ExportVisitor& visitor,
                        internal::DigestingVisitor* digesting) {
  LineReader reader(
      [&in](char* buf, size_t n) -> Result<size_t> {
        in.read(buf, static_cast<std::streamsize>(n));
        if (in.bad()) return base::Error::New("input stream failed");
        return static_cast<size_t>(in.gcount());
      },
      kMaxLine);
  return ReadExport(reader, visitor, LineDecoders::kFastThenExact, digesting);
}

Result<void> ReadFile(std::string_view path, ExportVisitor& visitor,
                      internal::DigestingVisitor* digesting, fsutil::FileSystem& fs) {
  // A FIFO or a device is refused at the open rather than waited on or read
  // without end.
  Result<std::unique_ptr<fsutil::File>> f = fsutil::OpenRegular(path, fsutil::Links::kFollow, fs);
  if (!f) return Errorf("verifier: open export: %w", f.error());
  int64_t offset = 0;
  LineReader reader(
      [&f, &offset](char* buf, size_t n) -> Result<size_t> {
        Result<size_t> got = (*f)->ReadAt(buf, n, offset);
        if (got) offset += static_cast<int64_t>(*got);
        return got;
      },
      kMaxLine);
  Result<void> read = ReadExport(reader, visitor, LineDecoders::kFastThenExact, digesting);
  (void)(*f)->Close();  // read-only: nothing is lost with a close error
  return read;
}

}  // namespace

Result<void> VisitExportReader(std::istream& in, ExportVisitor& visitor) {
  return ReadStream(in, visitor, nullptr);
}

Result<void> VisitExport(std::string_view path, ExportVisitor& visitor) {
  return ReadFile(path, visitor, nullptr, fsutil::RealFileSystem());
}

Result<void> internal::VisitExportReaderDigesting(std::istream& in, DigestingVisitor& visitor) {
  return ReadStream(in, visitor, &visitor);
}

Result<void> internal::VisitExportDigesting(std::string_view path, DigestingVisitor& visitor,
                                            fsutil::FileSystem& fs) {
  return ReadFile(path, visitor, &visitor, fs);
}

Result<ExportFile> LoadExportReader(std::istream& in) {
  Collector c(std::nullopt);
  if (Result<void> r = VisitExportReader(in, c); !r) return std::move(r).error();
  return std::move(c.file);
}

Result<ExportFile> LoadExport(std::string_view path, fsutil::FileSystem& fs) {
  // The size only bounds the room set aside for the entries: a file that
  // cannot be looked at here is refused by the read with its own error.
  uint64_t size = 0;
  if (Result<base::fs::FileInfo> info = fs.Stat(path); info && info->size > 0) {
    size = static_cast<uint64_t>(info->size);
  }
  Collector c(size);
  if (Result<void> r = ReadFile(path, c, nullptr, fs); !r) return std::move(r).error();
  c.file.path = std::string(path);
  return std::move(c.file);
}

Result<std::string> internal::EncodedPreimage(const EntryView& e) {
  EntryPreimage p{
      .actor_id = e.actor_id,
      .allowed = e.allowed,
      .amount_usd = e.amount_usd,
      .capability = e.capability,
      .grant_id = e.grant_id,
      .intent_id = e.intent_id,
      .linked_at = e.linked_at,
      .occurred_at = e.occurred_at,
      .record_hash = e.record_hash,
      .sequence = e.sequence,
      .tenant_id = e.tenant_id,
      .tier = e.tier,
      .tombstone = e.tombstone,
  };
  return hash::CanonicalJSON(p);
}

namespace {

// A time the JSON encoder writes without complaint: a year of four digits
// and an offset of less than a day.
bool EncodableTime(const base::Time& t) {
  if (t.Offset() / 3600 >= 24 || t.Offset() / 3600 <= -24) return false;
  // The year at the time's own offset is in 0..9999 when its local seconds
  // fall from 0000-01-01 up to 10000-01-01; the bounds, widened by a day,
  // keep the sum from overflowing.
  constexpr int64_t kFirst = -719528 * int64_t{86400};  // 0000-01-01T00:00:00
  constexpr int64_t kEnd = 2932897 * int64_t{86400};    // 10000-01-01T00:00:00
  const int64_t sec = t.Unix();
  if (sec < kFirst - 86400 || sec >= kEnd + 86400) return false;
  const int64_t local = sec + t.Offset();
  return local >= kFirst && local < kEnd;
}

template <typename Int>
void AppendInteger(std::string& out, Int v) {
  char buf[24];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

// The bytes that the canonical form of a JSON string keeps as themselves:
// printable ASCII but for the quote, the backslash and the three HTML bytes.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c <= 0x7E; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// True when every byte of `s` is a plain byte: the text is then valid UTF-8
// and its quoted form is the text between quotes.
bool PlainText(std::string_view s) {
  unsigned all = 1;
  for (const char c : s) all &= kPlainBytes[static_cast<unsigned char>(c)] ? 1u : 0u;
  return all != 0;
}

// Appends `s` quoted as AppendCanonicalQuoted does, `plain` being PlainText(s).
void AppendText(std::string& out, std::string_view s, bool plain) {
  if (!plain) return base::json::AppendCanonicalQuoted(out, s);
  out.push_back('"');
  out += s;
  out.push_back('"');
}

// Appends `t` quoted, as the quoted Format(kRFC3339Nano) of a time that
// EncodableTime accepts, written in place: the preimage writes two per entry.
void AppendTime(std::string& out, const base::Time& t) {
  out.push_back('"');
  t.AppendFormat(out, base::kRFC3339Nano);
  out.push_back('"');
}

}  // namespace

namespace {

// Puts the encoder's preimage of `e` in `out`.
Result<void> EncodedPreimageTo(const EntryView& e, std::string& out) {
  Result<std::string> encoded = internal::EncodedPreimage(e);
  if (!encoded) return std::move(encoded).error();
  out = *std::move(encoded);
  return base::Ok();
}

}  // namespace

Result<void> internal::PreimageTo(const EntryView& e, std::string& out) {
  // The canonical bytes of the encoded preimage, written in one pass: the
  // keys are already in byte order, and each value is written as the
  // canonical writer writes the encoder's text of it. An entry with a
  // tombstone, a text that is not valid UTF-8 or a time the encoder refuses
  // takes the encoder's own way, which also gives its refusal.
  const std::string_view texts[] = {e.actor_id,  e.capability,  e.grant_id,
                                    e.intent_id, e.record_hash, e.tenant_id};
  enum { kActor, kCapability, kGrant, kIntent, kRecordHash, kTenant };
  bool plain[std::size(texts)];
  bool direct = !e.tombstone && EncodableTime(e.linked_at) && EncodableTime(e.occurred_at);
  for (size_t k = 0; k < std::size(texts); ++k) {
    plain[k] = PlainText(texts[k]);
    direct = direct && (plain[k] || base::text::ValidUTF8(texts[k]));
  }
  if (!direct) return EncodedPreimageTo(e, out);
  out.clear();
  out.reserve(256 + e.actor_id.size() + e.capability.size() + e.grant_id.size() +
              e.intent_id.size() + e.record_hash.size() + e.tenant_id.size());
  out += R"({"actor_id":)";
  AppendText(out, e.actor_id, plain[kActor]);
  out += R"(,"allowed":)";
  out += e.allowed ? "true" : "false";
  out += R"(,"amount_usd":)";
  if (Result<void> r =
          hash::AppendCanonicalNumber(out, base::text::FormatFloatJSON(e.amount_usd, 64));
      !r) {
    return EncodedPreimageTo(e, out);
  }
  out += R"(,"capability":)";
  AppendText(out, e.capability, plain[kCapability]);
  out += R"(,"grant_id":)";
  AppendText(out, e.grant_id, plain[kGrant]);
  out += R"(,"intent_id":)";
  AppendText(out, e.intent_id, plain[kIntent]);
  out += R"(,"linked_at":)";
  AppendTime(out, e.linked_at);
  out += R"(,"occurred_at":)";
  AppendTime(out, e.occurred_at);
  out += R"(,"record_hash":)";
  AppendText(out, e.record_hash, plain[kRecordHash]);
  out += R"(,"sequence":)";
  AppendInteger(out, e.sequence);
  out += R"(,"tenant_id":)";
  AppendText(out, e.tenant_id, plain[kTenant]);
  out += R"(,"tier":)";
  AppendInteger(out, e.tier);
  out.push_back('}');
  return base::Ok();
}

Result<std::string> Preimage(const EntryView& e) {
  std::string out;
  if (Result<void> r = internal::PreimageTo(e, out); !r) return std::move(r).error();
  return out;
}

Result<std::string> RecomputeLeaf(const EntryView& entry) {
  Result<std::string> bytes = Preimage(entry);
  if (!bytes) return Errorf("verifier: canonicalise entry %d: %w", entry.sequence, bytes.error());
  return hash::SHA256Hex(*bytes);
}

namespace {

// The 32 bytes `text` spells in hex or base64. The text may be a private
// seed, so the decoded bytes are moved out, never copied, and a decoding of
// another length is wiped before it is dropped.
std::optional<std::string> Decode32(std::string_view text) {
  using base::encoding::Base64;
  auto take = [](Result<std::string>& decoded) -> std::optional<std::string> {
    if (!decoded) return std::nullopt;
    if (decoded->size() == 32) return std::move(*decoded);
    base::crypto::SecureZero(*decoded);
    return std::nullopt;
  };
  Result<std::string> h = base::encoding::HexDecode(text);
  if (std::optional<std::string> key = take(h)) return key;
  for (Base64 enc : {Base64::kStd, Base64::kRawStd}) {
    Result<std::string> b = base::encoding::Base64Decode(text, enc);
    if (std::optional<std::string> key = take(b)) return key;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> ParsePublicKey(std::string_view text) {
  std::string_view t = base::text::TrimSpace(text);
  if (t.size() > 7 && t.starts_with("ed25519:")) t.remove_prefix(8);
  if (std::optional<std::string> key = Decode32(t)) return *std::move(key);
  return base::Error::New(
      base::text::Sprintf("verifier: not a %d-byte hex or base64 Ed25519 public key", 32));
}

Result<std::string> ParseSeed(std::string_view text) {
  if (std::optional<std::string> key = Decode32(base::text::TrimSpace(text))) {
    return *std::move(key);
  }
  return base::Error::New(
      base::text::Sprintf("verifier: not a %d-byte hex or base64 Ed25519 seed", 32));
}

}  // namespace tevu::verifier
