// What the provider packages' own helpers share: the base names their files
// speak unqualified. Not part of the surface package's public surface.
//
//   namespace tevu::surface::google::internal_google {
//   using namespace internal_adapter;  // NOLINT: the adapters' shared names
//   }
#ifndef TEVU_INTERNAL_SURFACE_INTERNAL_ADAPTER_H_
#define TEVU_INTERNAL_SURFACE_INTERNAL_ADAPTER_H_

#include "internal/base/errors/errors.h"
#include "internal/base/json/value.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/surface/bearer.h"

namespace tevu::surface::internal_adapter {

using base::Error;
using base::json::Value;
using base::text::EqualFold;
using base::text::Errorf;
using base::text::FirstNonEmpty;
using base::text::Join;
using base::text::Sprintf;
using base::text::TrimSpace;

// What one request gave (ProviderAnswer).
using Answer = ProviderAnswer;

}  // namespace tevu::surface::internal_adapter

#endif  // TEVU_INTERNAL_SURFACE_INTERNAL_ADAPTER_H_
