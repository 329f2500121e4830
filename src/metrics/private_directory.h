// SPDX-License-Identifier: Apache-2.0
#pragma once

// A directory that a step running as root writes in, where other users own
// directories on the way to it (the metrics scraper's user owns the parent
// of its textfile directory). A path name is looked up again at each use,
// and a user who may change a directory on the way may swap the next name
// for a symbolic link between two uses: root would then write wherever the
// link points. So the directory is opened once, from "/" one name at a time,
// each relative to the one before and without following a link, and every
// later step works relative to that descriptor (openat, renameat).
//
// Opened that way, a directory's owner can make the walk end in a directory
// of their own at most, never elsewhere; a directory that others can write
// too is refused, and so is the final directory unless only its owner (and
// root) can write it.

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/regular_file.h"

namespace dbupdate::metrics {

struct DirectoryNotOpened {
  enum class Cause {
    missing,  // a name on the way does not exist or is not a directory
    refused,  // the path may lead elsewhere than it says; `text` says why
    system,   // a lookup failed otherwise; `text` says why
  };
  Cause cause;
  std::string text;
};

// Opens the absolute `path` as a directory (an O_PATH descriptor, for the
// *at calls) as described above. Refused: a relative path or one with "..";
// a symbolic link at any name; a directory on the way that its group or
// everyone may write, except one owned by root with the sticky bit (as
// /tmp), where only an entry's owner may rename or remove it; a final
// directory that its group or everyone may write, sticky or not. The texts
// name the path up to the name at fault: "/a/b is a symbolic link", "/a can
// be written by users other than its owner (mode 0777)".
std::expected<base::FileDescriptor, DirectoryNotOpened> open_private_directory(std::string_view path);

// Replaces the file `name` (one name, no "/") in `directory` with `content`,
// mode 0644: written and flushed under a temporary name ("." `name` "."
// and six random characters) made with O_EXCL, then renamed over `name`,
// all relative to `directory`; a reader sees the old file or the new one.
// On failure the temporary file is removed and the text names the step:
// "cannot create a temporary file: ...", "cannot write ...", "cannot
// rename ...: Is a directory".
std::expected<void, base::Error> replace_file(int directory, const std::string& name, std::string_view content);

}  // namespace dbupdate::metrics
