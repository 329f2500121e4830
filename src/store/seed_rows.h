// SPDX-License-Identifier: Apache-2.0
#pragma once

// The two seed rows: entries reported by hand, inserted right after every
// reset, before anything from the feed. Deployment data, fixed in the job;
// the values hold no single quote, so the statements need no escaping.

#include <string_view>

namespace dbupdate::store {

inline constexpr std::string_view kFirstSeedRow =
    "INSERT INTO phish (Domain, Reporter, Evidence) VALUES ('account-verify-walletconnect.net', 'Maren Solberg', "
    "'https://scans.tidewatch.example/result/3f6c1e2a-8b4d-4c7e-9a51-2d0e7b6f4c13/');";

inline constexpr std::string_view kSecondSeedRow =
    "INSERT INTO phish (Domain, Reporter, Evidence) VALUES ('parcel-redelivery-fee.info', 'Maren Solberg', "
    "'https://scans.tidewatch.example/result/9b2d47e0-51c3-4f8a-b6e9-0c7a3d18e5f2/');";

}  // namespace dbupdate::store
