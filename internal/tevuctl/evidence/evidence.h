// The evidence family's actions and the fixed documents of an evidence pack.
#ifndef TEVU_INTERNAL_TEVUCTL_EVIDENCE_EVIDENCE_H_
#define TEVU_INTERNAL_TEVUCTL_EVIDENCE_EVIDENCE_H_

#include <span>
#include <string>
#include <string_view>

#include "internal/tevuctl/io.h"

namespace tevu::tevuctl::evidence {

// The `evidence` family: build and verify an examiner's evidence pack.
int CmdEvidence(std::span<const std::string> args, Io& io);

// `evidence pack`: builds an examiner's pack directory from one tenant's
// journal and export. Exit 0 when the pack is complete and the export
// verified, 1 when the pack is complete and the export did not verify (or a
// sidecar, binding, attestation, trace or listing step failed), 2 for usage,
// key or trust files, and write failures.
int CmdEvidencePack(std::span<const std::string> args, Io& io);

// `evidence verify`: checks a pack offline against a key obtained out of
// band. Exit 0 when everything holds, 1 when a check failed, 2 for usage and
// unreadable key or trust files. Writes nothing.
int CmdEvidenceVerify(std::span<const std::string> args, Io& io);

// The pack's fixed documents.
std::string_view PackScopeText();
std::string_view PackDoesNotProveText();  // also the pack's README.txt
std::string_view PackVerifyGuideText();   // "verifier/VERIFY.md" before its build line

}  // namespace tevu::tevuctl::evidence

#endif  // TEVU_INTERNAL_TEVUCTL_EVIDENCE_EVIDENCE_H_
