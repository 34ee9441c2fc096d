// The result modes as the capability commands print them.
#ifndef TEVU_INTERNAL_TEVUCTL_RESULT_MODE_H_
#define TEVU_INTERNAL_TEVUCTL_RESULT_MODE_H_

#include <string>

namespace tevu::capability {
struct CapabilityEntry;
}  // namespace tevu::capability

namespace tevu::tevuctl {

// The result column of the capability list: "inline_bounded";
// "rendezvous -> " and the trimmed result resource id ("rendezvous" alone when
// it is blank); "digest" for every other mode text.
std::string ResultLabel(const tevu::capability::CapabilityEntry& entry);

}  // namespace tevu::tevuctl

#endif  // TEVU_INTERNAL_TEVUCTL_RESULT_MODE_H_
