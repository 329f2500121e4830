# SPDX-License-Identifier: Apache-2.0
"""Generated feed contents for local runs and benchmarks."""

import random

LURES = ["login", "secure", "verify", "account", "update", "support", "billing", "wallet", "signin",
         "auth", "recovery", "confirm", "payment", "unlock", "service", "alert", "id", "check"]
BRANDS = ["paypai", "rnicrosoft", "app1e", "amaz0n", "netfIix", "g00gle", "faceb00k", "linkedln",
          "dropb0x", "0utlook", "chasebank", "wellsfarg0", "coinbase-pro", "binanse", "metamask-io",
          "steamcomunity", "instagrarn", "whatsap", "icloud-find", "docusign-view"]
TLDS = ["com", "net", "org", "info", "xyz", "top", "online", "site", "live", "shop", "click", "support",
        "co", "io", "app", "ru", "cn", "tk", "ml", "ga"]


def generated(count: int, seed: int = 2026) -> list:
    """`count` distinct, realistic-looking phishing domains, the same every run."""
    rng = random.Random(seed)
    seen = set()
    domains = []
    while len(domains) < count:
        shape = rng.randrange(4)
        brand, lure, tld = rng.choice(BRANDS), rng.choice(LURES), rng.choice(TLDS)
        if shape == 0:
            name = f"{brand}-{lure}.{tld}"
        elif shape == 1:
            name = f"{lure}-{brand}-{rng.randrange(1, 999)}.{tld}"
        elif shape == 2:
            name = f"{lure}.{brand}-{rng.choice(LURES)}.{tld}"
        else:
            name = f"{brand}{rng.randrange(10, 99)}-{lure}.{tld}"
        if name not in seen:
            seen.add(name)
            domains.append(name)
    return domains
