// SPDX-License-Identifier: Apache-2.0
#pragma once

// The console as the run sequence writes to it: the clear screen and the
// prints to standard output, and the fatal stop. Abstract so that the run sequence can be tested
// without ending the process; the real one is standard_sinks().

#include <initializer_list>
#include <string_view>

#include "console/print.h"

namespace dbupdate::console {

class Sinks {
 public:
  virtual ~Sinks() = default;

  // The clear-screen sequence, where the reader of standard output can
  // take it as one.
  virtual void clear_screen() = 0;
  // The operands joined by single spaces, then a line feed.
  virtual void line_print(std::initializer_list<Operand> operands) = 0;
  // `format` with its one "%d" replaced by `value`.
  virtual void formatted_print(std::string_view format, FormattedInteger value) = 0;
  // Reports `message` as the run's failure and does not return.
  [[noreturn]] virtual void fatal_stop(std::string_view message) = 0;
};

// Standard output, unbuffered, and the fatal stop that ends the process.
Sinks& standard_sinks();

}  // namespace dbupdate::console
