// SPDX-License-Identifier: Apache-2.0
#pragma once

// The JSON reader for the feed's two answers. Each body is first checked for
// syntax as a whole (exactly one value, blanks around it, at most 10,000
// nested arrays and objects), then decoded into its target.
//
// Failures, with the text the user sees:
// - a syntax error: "invalid character 'X' <context>", the offending byte in
//   single quotes, or "unexpected end of JSON input". The end of the body is
//   tested as if one blank followed it, so a body that stops inside a number
//   or a literal word reports an invalid ' ' there.
// - a value of the wrong kind: "cannot decode <kind> into <target>", the kind
//   being string, number, bool, array or object, or "number <literal>" for a
//   number that does not fit the feed size.

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/error.h"
#include "feed/body.h"
#include "feed/domain_feed.h"

namespace dbupdate::feed {

// One JSON integer literal in the signed 64-bit range; `null` gives 0. A
// fraction or exponent (even 1.0), a number out of range and any other kind
// are a mismatch.
std::expected<std::int64_t, base::Error> decode_feed_size(std::string_view body);

// One JSON array of strings, in array order; `null` gives an empty list, and
// so does a `null` element an empty text. The first element of another kind
// is reported as the mismatch, found by the syntax check, before any list is
// built. Takes the body, so that the list may keep its texts inside it.
// Besides the failures above: "out of memory".
std::expected<DomainFeed, base::Error> decode_domain_feed(Body body);

}  // namespace dbupdate::feed
