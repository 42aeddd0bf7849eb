// Readable names for value-parameterised tests (in `ctest -N` and in
// --gtest_filter): the parameter as the test prints it, with every run of
// characters other than letters and digits made one '_'.
#ifndef VELTOR_TESTS_SUPPORT_PARAM_NAMES_H
#define VELTOR_TESTS_SUPPORT_PARAM_NAMES_H

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace param_names {

inline std::string identifier(const std::string& text) {
  std::string name;
  bool gap = false;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      if (gap && !name.empty()) name += '_';
      name += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name.empty() ? "empty" : name;
}

// INSTANTIATE_TEST_SUITE_P(..., param_names::Printed()): the name from the
// parameter's PrintTo (or gtest's own printing of numbers).
struct Printed {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    return identifier(::testing::PrintToString(info.param));
  }
};

// The same after the case's number, for parameters whose printing may
// repeat or be empty; long printings are cut.
struct Indexed {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    std::string printed = ::testing::PrintToString(info.param);
    std::string name = std::to_string(info.index);
    bool any = false;
    for (const char c : printed)
      any = any || std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (any) name += "_" + identifier(printed).substr(0, 40);
    return name;
  }
};

}  // namespace param_names

#endif
