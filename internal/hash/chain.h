// Hash chains: each link binds an entry to the link before it.
//
//   std::string link = hash::Chain("", first_entry);   // the first line
//   std::string next = hash::Chain(link, second_entry);
#ifndef TEVU_INTERNAL_HASH_CHAIN_H_
#define TEVU_INTERNAL_HASH_CHAIN_H_

#include <string>
#include <string_view>

namespace tevu::hash {

// The text that stands for the previous link of a chain's first entry.
inline constexpr std::string_view kGenesis = "tevu/genesis";

// The next link after `prev_hash` for `entry`: SHA256Hex of the previous
// link's text (kGenesis when it is empty), one 0x00 byte, then the entry
// bytes. The previous link is used as given, hex or not. Pure and
// thread-safe; never fails.
std::string Chain(std::string_view prev_hash, std::string_view entry);
// The same written over `out`, whose storage is reused.
void ChainTo(std::string_view prev_hash, std::string_view entry, std::string& out);

}  // namespace tevu::hash

#endif  // TEVU_INTERNAL_HASH_CHAIN_H_
