// SPDX-License-Identifier: Apache-2.0
#include "console/sinks.h"

#include "console/fatal.h"

namespace dbupdate::console {

namespace {

class StandardSinks final : public Sinks {
 public:
  void clear_screen() override { console::clear_screen(); }
  void line_print(std::initializer_list<Operand> operands) override { console::line_print(operands); }
  void formatted_print(std::string_view format, FormattedInteger value) override {
    console::formatted_print(format, value);
  }
  [[noreturn]] void fatal_stop(std::string_view message) override { console::fatal_stop(message); }
};

}  // namespace

Sinks& standard_sinks() {
  static StandardSinks sinks;
  return sinks;
}

}  // namespace dbupdate::console
