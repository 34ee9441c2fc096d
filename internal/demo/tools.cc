#include "internal/demo/tools.h"

#include <memory>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/http/client.h"
#include "internal/base/http/curl_transport.h"
#include "internal/base/json/write.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/fsutil.h"

namespace tevu::demo {

using base::Result;
using base::text::Errorf;

namespace {

// The body's first `limit` bytes; what lies beyond is left unread.
Result<std::string> ReadUpTo(base::http::Body& body, size_t limit) {
  std::string out;
  std::vector<char> buf(64 << 10);
  while (out.size() < limit) {
    const size_t want = std::min(buf.size(), limit - out.size());
    Result<size_t> n = body.Read(std::span<char>(buf.data(), want));
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

HttpAnswer Exchange(std::string_view base_url, std::string_view method, std::string_view path,
                    std::string_view token, std::string_view body, std::string_view content_type,
                    bool follow, base::Duration limit) {
  HttpAnswer out;
  Result<std::unique_ptr<base::http::CurlTransport>> transport = base::http::CurlTransport::New({});
  if (!transport) {
    out.err = transport.error();
    return out;
  }
  base::http::Client client(**transport, {.follow_redirects = follow, .timeout = limit});
  Result<base::http::Request> req =
      base::http::NewRequest(method, std::string(base_url) + std::string(path), std::string(body));
  if (!req) {
    out.err = req.error();
    return out;
  }
  if (!body.empty()) req->header.Set("Content-Type", std::string(content_type));
  if (!token.empty()) req->header.Set("Authorization", "Bearer " + std::string(token));
  Result<base::http::Response> resp = client.Do(*req);
  if (!resp) {
    out.err = resp.error();
    return out;
  }
  out.status = resp->status;
  if (!follow) out.location = resp->header.Get("Location");
  Result<std::string> text = ReadUpTo(*resp->body, kMaxAnswerBytes);
  resp->body->Close();
  if (!text) {
    out.err = text.error();
    return out;
  }
  out.body = *std::move(text);
  return out;
}

}  // namespace

HttpAnswer ApiRequest(std::string_view base_url, std::string_view method, std::string_view path,
                      std::string_view token, std::string_view body, base::Duration limit) {
  return Exchange(base_url, method, path, token, body, "application/json", true, limit);
}

HttpAnswer ConsoleRequest(std::string_view base_url, std::string_view method, std::string_view path,
                          std::string_view token, std::string_view form, base::Duration limit) {
  return Exchange(base_url, method, path, token, form, "application/x-www-form-urlencoded", false,
                  limit);
}

std::string ConsoleMessage(std::string_view body) {
  constexpr std::string_view kOpen = R"(<div class="notice bad">)";
  const size_t at = body.find(kOpen);
  if (at != std::string_view::npos) {
    const size_t start = at + kOpen.size();
    const size_t end = body.find("</div>", start);
    if (end != std::string_view::npos) return std::string(body.substr(start, end - start));
  }
  return "(the console rendered no refusal text)";
}

namespace {

// The whole of a journal file, read through a bounded buffer; a FIFO or a
// device is refused, never waited on.
Result<std::string> ReadJournalFile(const std::string& path) {
  Result<std::string> data = fsutil::ReadFileAtMost(path, kMaxJournalFileBytes);
  if (!data) return data.error();
  if (data->size() > kMaxJournalFileBytes) {
    return Errorf("read %s: larger than %d bytes", path, kMaxJournalFileBytes);
  }
  return data;
}

}  // namespace

CopyResult CopyJournalFiles(std::string_view src, std::string_view dst) {
  CopyResult out;
  Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(src);
  if (!entries) {
    out.err = Errorf("read journal for the pristine copy: %w", entries.error());
    return out;
  }
  if (Result<void> made = base::fs::MkdirAll(dst, 0700); !made) {
    out.err = Errorf("create pristine copy directory: %w", made.error());
    return out;
  }
  for (const base::fs::DirEntry& e : *entries) {
    // The lock file holds no journal content: a copy of it is not evidence.
    if (e.is_dir || e.name == "store.lock") continue;
    Result<std::string> data = ReadJournalFile(base::fs::Join(src, e.name));
    if (!data) {
      out.err = Errorf("read %s: %w", e.name, data.error());
      return out;
    }
    // Through a temporary file and a rename: a kill mid-copy leaves the old
    // copy or the whole new one, never a cut file.
    if (Result<void> w = fsutil::ReplaceFile(base::fs::Join(dst, e.name), *data); !w) {
      out.err = Errorf("write %s: %w", e.name, w.error());
      return out;
    }
    ++out.copied;
  }
  if (out.copied == 0) out.err = Errorf("the journal directory %s holds no files to copy", src);
  return out;
}

Result<std::string> JournalRecordFile(std::string_view dir) {
  Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir);
  if (!entries) return Errorf("read journal directory: %w", entries.error());
  for (const base::fs::DirEntry& e : *entries) {
    if (!e.is_dir && e.name.ends_with(".records.jsonl")) return base::fs::Join(dir, e.name);
  }
  return Errorf("journal directory %s holds no .records.jsonl file", dir);
}

Result<Tampered> TamperOneByte(std::string_view path, std::string_view work_id) {
  Result<std::string> data = ReadJournalFile(std::string(path));
  if (!data) return Errorf("read the sealed record file: %w", data.error());
  constexpr std::string_view kKey = R"("work_id":")";
  const size_t at = data->find(kKey);
  if (at == std::string::npos) return Errorf("no work_id field found in %s", path);
  const size_t o = at + kKey.size();
  if (o >= data->size()) return Errorf("the work_id field in %s has no value", path);
  if (!std::string_view(*data).substr(o).starts_with(work_id)) {
    return Errorf(
        "the work_id field in %s does not hold %q, so this is not the record the demo sealed", path,
        work_id);
  }
  const char before = (*data)[o];
  if (before < 'a' || before > 'z') {
    return Errorf("the byte at offset %d is %q, not a lowercase letter, so this is not the work id",
                  o, std::string(1, before));
  }
  const char after = before == 'z' ? 'a' : static_cast<char>(before + 1);
  (*data)[o] = after;
  if (Result<void> w = fsutil::ReplaceFile(path, *data); !w) {
    return Errorf("write the tampered record file: %w", w.error());
  }
  return Tampered{.offset = static_cast<int64_t>(o), .before = before, .after = after};
}

Result<std::string> JsonIndent(std::string_view raw) {
  std::string compact;
  if (Result<void> r = base::json::AppendCompact(compact, raw, false); !r) {
    return Errorf("indent the attestation: %w", r.error());
  }
  std::string out;
  base::json::AppendIndented(out, compact, "", "  ");
  return out;
}

}  // namespace tevu::demo
