// The `capability` command family: `capability add` registers one version of
// a capability in a registry file, `capability list` prints the versions a
// registry file holds. The file itself, its entries and their checks are the
// capability package's (internal/capability/registry_file.h); the family
// keeps the flags and the output.
//
//   Command("capability", capability::CmdCapability);
#ifndef TEVU_INTERNAL_TEVUCTL_CAPABILITY_CAPABILITY_H_
#define TEVU_INTERNAL_TEVUCTL_CAPABILITY_CAPABILITY_H_

#include <span>
#include <string>

#include "internal/tevuctl/io.h"

namespace tevu::capability {}  // namespace tevu::capability

namespace tevu::tevuctl::capability {

// Inside the family, capability:: names the package it drives.
namespace capability = ::tevu::capability;

// The family entry: the action word first, then that action's flags.
int CmdCapability(std::span<const std::string> args, Io& io);

// The actions, each with the arguments after its word.
int CmdCapabilityAdd(std::span<const std::string> args, Io& io);
int CmdCapabilityList(std::span<const std::string> args, Io& io);

}  // namespace tevu::tevuctl::capability

#endif  // TEVU_INTERNAL_TEVUCTL_CAPABILITY_CAPABILITY_H_
