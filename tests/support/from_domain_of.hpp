// The From domain as the program reads it, for the model: the address
// grammar is held to its own table of cases (dmarc_test), and the model
// of the header rules takes its answer as given.
#pragma once

#include <string>
#include <string_view>

#include "from_domain.hpp"

namespace test_support {

inline std::string from_domain_of(std::string_view field) {
  from_domain d;
  return from_field_domain(field.data(), field.size(), d) ? std::string(d.view()) : std::string();
}

} // namespace test_support
