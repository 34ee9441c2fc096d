/*
 * Turns a staging directory into a gzip-compressed tar and reads such an archive back into hashes.
 * On the way out, WriteTarGz reads and sorts the files, TarStream lays them out as ustar blocks,
 * Gzip compresses the result, and only then is the output opened, so each stage is held whole in
 * memory. On the way in, ReadTarGzMembers hands the open file to libarchive through ReadSource and
 * hashes each entry chunk by chunk. Failures travel as base::Result, and the first one ends the
 * work.
 */
#include "internal/tevuctl/evidence/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/regular_file.h"

namespace tevu::tevuctl::evidence {

using base::text::Errorf;
using base::text::Sprintf;

namespace {

constexpr size_t kBlock = 512;
// The largest content a ustar header's size field (eleven octal digits)
// holds: a staged file is read up to one byte past it, which the header then
// refuses.
constexpr size_t kMaxMemberBytes = (size_t{1} << 33) - 1;

// Octal digits padded with zeros to `width` - 1, then a zero byte.
bool PutOctal(char* field, size_t width, uint64_t value) {
  // Fills from the last digit back to the first, three bits at a time: 0644 in a field of 8
  // becomes "0000644" and the zero byte.
  for (size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = '\0';
  // Bits left over mean the value did not fit. A width of 12 gives eleven digits, so 2^33 - 1
  // fits, while 2^33 leaves 1 and returns false.
  return value == 0;
}

base::Result<void> AppendMember(std::string& out, const TarMember& m) {
  // A name of exactly 100 bytes fills its field with no zero byte after it, which ustar allows.
  if (m.name.empty() || m.name.size() > 100) {
    return base::Error::New(Sprintf("tar: member name %q does not fit a ustar header", m.name));
  }
  char h[kBlock] = {};
  std::memcpy(h, m.name.data(), m.name.size());
  PutOctal(h + 100, 8, 0644);
  PutOctal(h + 108, 8, 0);
  PutOctal(h + 116, 8, 0);
  // The size is the one field here whose value can overflow, so it is the one PutOctal result that
  // is checked.
  if (!PutOctal(h + 124, 12, m.content.size())) {
    return base::Error::New(Sprintf("tar: member %s is too large for a ustar header", m.name));
  }
  PutOctal(h + 136, 12, 0);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);  // with its zero byte
  std::memcpy(h + 263, "00", 2);
  PutOctal(h + 329, 8, 0);
  PutOctal(h + 337, 8, 0);
  // The checksum is defined over the header with its own field read as eight spaces, so this must
  // come after every other field is set and before the sum.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  // Bytes are summed as unsigned, or a name byte above 0x7f would lower the sum. The largest
  // possible total, 512 * 255 = 130560, fits the six octal digits written below.
  for (char c : h) sum += static_cast<unsigned char>(c);
  PutOctal(h + 148, 7, sum);
  h[155] = ' ';
  out.append(h, kBlock);
  out += m.content;
  // The outer modulo keeps a full last block from gaining an empty one: 513 bytes get 511 zeros,
  // 1024 bytes get none.
  out.append((kBlock - m.content.size() % kBlock) % kBlock, '\0');
  return {};
}

// Copies the text, since the string libarchive returns belongs to the archive object.
std::string ArchiveError(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown archive error";
}

// Feeds the archive reader from an open file, through the file layer's own
// reads, so that the same code reads on every system.
struct FileSource {
  static constexpr size_t kChunk = 64 << 10;
  fsutil::File* file;
  // Advanced by ReadSource alone; reads name their position, so the file's own cursor is not
  // relied on.
  int64_t offset = 0;
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(kChunk);
};

// The libarchive read callback: it returns the byte count, 0 at the end of the file, or -1 after
// storing the message that ArchiveError later picks up. The bytes stay in the source's buffer,
// valid until the next call.
la_ssize_t ReadSource(archive* a, void* data, const void** out) {
  auto* source = static_cast<FileSource*>(data);
  base::Result<size_t> n =
      source->file->ReadAt(source->buf.get(), FileSource::kChunk, source->offset);
  if (!n) {
    archive_set_error(a, EIO, "%s", n.error().Message().c_str());
    return -1;
  }
  source->offset += static_cast<int64_t>(*n);
  *out = source->buf.get();
  return static_cast<la_ssize_t>(*n);
}

}  // namespace

base::Result<std::string> TarStream(const std::vector<TarMember>& members) {
  std::string out;
  for (const TarMember& m : members) {
    if (base::Result<void> r = AppendMember(out, m); !r) return std::move(r).error();
  }
  // Two zero blocks end a tar, so an empty member list still gives 1024 bytes.
  out.append(2 * kBlock, '\0');
  return out;
}

base::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip wrapper instead of a zlib one.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Error::New("gzip: cannot start the compressor");
  }
  // zlib keeps a pointer to this struct and reads it while deflating, so it must live until the
  // loop ends.
  gz_header header{};
  header.os = 255;
  int rc = deflateSetHeader(&zs, &header);
  std::string out;
  auto chunk = std::make_unique<Bytef[]>(64 << 10);
  size_t offset = 0;
  // Z_BUF_ERROR only says that a call made no progress, so the loop goes on; Z_STREAM_END or a
  // real error leaves it.
  while (rc == Z_OK || rc == Z_BUF_ERROR) {
    if (zs.avail_in == 0 && offset < data.size()) {
      // Input goes in by slices of at most 1 MiB, because avail_in is a uInt and may be narrower
      // than size_t.
      const size_t n = std::min<size_t>(data.size() - offset, 1 << 20);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
      zs.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    zs.next_out = chunk.get();
    zs.avail_out = 64 << 10;
    // Z_FINISH starts with the call that receives the last slice and is repeated until the trailer
    // is out, as offset no longer changes. Empty data finishes from the first call.
    rc = deflate(&zs, offset == data.size() ? Z_FINISH : Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(chunk.get()), (64 << 10) - zs.avail_out);
  }
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Error::New(Sprintf("gzip: compression failed (%d)", rc));
  return out;
}

base::Result<void> WriteTarGz(std::string_view out_path, std::string_view staging_dir,
                              fsutil::FileSystem& fs) {
  base::Result<std::vector<base::fs::DirEntry>> entries = fs.ReadDir(staging_dir);
  if (!entries) return std::move(entries).error();
  std::vector<TarMember> members;
  for (const base::fs::DirEntry& e : *entries) {
    // Subdirectories are skipped, not descended into.
    if (e.is_dir) continue;
    base::Result<std::string> content =
        fsutil::ReadFileAtMost(base::fs::Join(staging_dir, e.name), kMaxMemberBytes, fs);
    if (!content) return std::move(content).error();
    members.push_back({e.name, *std::move(content)});
  }
  // Directory order varies between systems; sorting makes equal contents give equal bytes.
  std::sort(members.begin(), members.end(),
            [](const TarMember& a, const TarMember& b) { return a.name < b.name; });
  base::Result<std::string> tar = TarStream(members);
  if (!tar) return std::move(tar).error();
  base::Result<std::string> gz = Gzip(*tar);
  if (!gz) return std::move(gz).error();
  // Written in place, but judged by the open descriptor first: opened without
  // blocking and without truncating, so that a FIFO is never waited on and a
  // device is never taken for a file that stored the archive.
  base::Result<std::unique_ptr<fsutil::File>> f = fs.Open(
      out_path,
      base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kCreate | base::fs::OpenFlag::kNonBlock,
      0600);
  if (!f) return std::move(f).error();
  base::Result<void> w;
  if (base::Result<base::fs::FileInfo> opened = (*f)->Stat(); !opened) {
    w = std::move(opened).error();
  } else if (!opened->is_regular) {
    w = base::fs::PathError("open", out_path, fsutil::ErrNotRegular());
  } else {
    // The old content is dropped only once the descriptor is known to be a regular file.
    w = (*f)->Truncate(0);
  }
  if (w) w = (*f)->Write(*gz);
  if (!w) {
    (void)(*f)->Close();
    return w;
  }
  // Close can report a write error that came late, so its result decides success; on the failure
  // path above the earlier error is kept instead.
  return (*f)->Close();
}

base::Result<std::map<std::string, ArchiveMember>> ReadTarGzMembers(
    std::string_view path, const std::set<std::string, std::less<>>& keep, fsutil::FileSystem& fs) {
  // Opening through our own file layer gives the platform's error text, and
  // refuses a FIFO or a device at once rather than waiting on it.
  base::Result<std::unique_ptr<fsutil::File>> f =
      fsutil::OpenRegular(path, fsutil::Links::kFollow, fs);
  if (!f) return std::move(f).error();
  unsigned char magic[2] = {};
  base::Result<size_t> got = (*f)->ReadAt(reinterpret_cast<char*>(magic), 2, 0);
  if (!got) return std::move(got).error();
  // libarchive also reads a tar that is not compressed, so the gzip magic is checked here to
  // refuse one.
  if (*got < 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    return Errorf("open gzip: %w", base::Error::New("gzip: invalid header"));
  }
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return base::Error::New("open gzip: cannot start the archive reader");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  FileSource source{.file = f->get()};
  if (archive_read_open(a.get(), &source, nullptr, ReadSource, nullptr) != ARCHIVE_OK) {
    return Errorf("open gzip: %w", base::Error::New(ArchiveError(a.get())));
  }
  std::map<std::string, ArchiveMember> out;
  auto buf = std::make_unique<char[]>(64 << 10);
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A header with a warning is still usable, so only worse results stop the reading.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return Errorf("read tar: %w", base::Error::New(ArchiveError(a.get())));
    }
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name != nullptr ? raw_name : "";
    const bool kept = keep.contains(name);
    ArchiveMember m;
    base::crypto::Sha256Hasher h;
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.get(), 64 << 10);
      // Any negative count is an error here, warnings included, since the hash would otherwise
      // cover doubtful data.
      if (n < 0) return Errorf("read %s: %w", name, base::Error::New(ArchiveError(a.get())));
      if (n == 0) break;
      std::string_view chunk(buf.get(), static_cast<size_t>(n));
      h.Update(chunk);
      if (kept) {
        // Checked before appending, so a kept member may reach kMaxKeptMember exactly but never
        // pass it. Members that are not kept have no such limit, as only their hash is stored.
        if (m.content.size() + chunk.size() > kMaxKeptMember) {
          return base::Error::New(
              Sprintf("read %s: member is larger than %d bytes", name, kMaxKeptMember));
        }
        m.content += chunk;
      }
    }
    m.sha256 = base::encoding::HexEncode(h.Final());
    out[name] = std::move(m);
  }
  return out;
}

}  // namespace tevu::tevuctl::evidence
