#include "cli/help_format.h"

namespace quilt::tool {

std::string HelpFormat::make_option_opts(const CLI::Option* option) const {
  // A text set on the option itself replaces all that is put together below.
  if (!option->get_option_text().empty()) return " " + option->get_option_text();
  std::string out;
  // A type size of 0 marks a flag, which takes no value to show.
  if (option->get_type_size() != 0) {
    if (!option->get_type_name().empty()) out += " " + get_label(option->get_type_name());
    if (!option->get_default_str().empty()) out += "=" + option->get_default_str();
    if (option->get_expected_max() == CLI::detail::expected_max_vector_size) out += " ...";
    if (option->get_required()) out += " " + get_label("REQUIRED");
  }
  if (!option->get_excludes().empty()) {
    out += " " + get_label("Excludes") + ":";
    for (const CLI::Option* other : option->get_excludes()) out += " " + other->get_name();
  }
  return out;
}

std::string HelpFormat::make_option_usage(const CLI::Option* option) const {
  std::string out = make_option_name(option, true);
  if (option->get_expected_max() > 1) out += "...";
  return option->get_required() ? out : "[" + out + "]";
}

}  // namespace quilt::tool
