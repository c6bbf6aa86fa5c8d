// Included first in every file clang-tidy reads. GCC 12's <expected> asks for the C++20
// concepts level (202002), which clang before 19 does not claim, so std::expected would not
// exist there. Claiming that level everywhere changes how <variant> and <optional> are
// built; so the standard headers are read first with clang's own value, and only <expected>
// sees the higher one. Clang 16 has the constrained special members <expected> needs.
#pragma once
#if defined(__clang__) && __cpp_concepts < 202002L
#include <compare>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#pragma push_macro("__cpp_concepts")
#undef __cpp_concepts
#define __cpp_concepts 202002L
#include <expected>
#pragma pop_macro("__cpp_concepts")
#endif
