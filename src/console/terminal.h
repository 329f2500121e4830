// SPDX-License-Identifier: Apache-2.0
#pragma once

// The two terminal queries the progress bar needs: whether its stream is a
// terminal, and how many columns the controlling terminal has.

namespace dbupdate::console {

// The width used when the window-size query fails.
inline constexpr int kFallbackColumns = 100;

// True when `fd` is a terminal: a terminal-attributes query on it succeeds.
bool is_terminal(int fd) noexcept;

// The column count that the window-size query on `fd` gives; 0 when the
// terminal says 0, kFallbackColumns when the query fails.
int columns_of(int fd) noexcept;

// The column count of the controlling terminal, asked afresh at every call so
// that a resized window counts from the next redraw. The terminal is opened
// once at program start-up; standard input is asked when it cannot be.
int controlling_terminal_columns() noexcept;

}  // namespace dbupdate::console
