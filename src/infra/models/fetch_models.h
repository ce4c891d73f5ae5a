#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "core/config/config.h"
#include "infra/models/model_downloader.h"

// The "--fetch-models" mode: prepares a machine before it goes offline.

namespace delvanook {

struct FetchModelsOptions {
  // Hub address; absent keeps the downloader's (HF_ENDPOINT or the public hub).
  std::optional<std::string> hub_base_url;
};

// Downloads what the configured backend needs (honouring the configured mirror and maps),
// printing progress to `out`. Returns 0 when every needed model is in place afterwards,
// 1 otherwise. Never throws. Call from one thread.
int run_fetch_models(ModelDownloader& downloader, const Config& config, std::ostream& out,
                     const FetchModelsOptions& options = {});

}  // namespace delvanook
