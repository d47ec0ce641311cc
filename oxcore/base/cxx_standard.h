// The language the library's headers are written in: C++17 (nested namespaces, inline variables,
// if constexpr). Every header of the library reaches this one first, so a translation unit
// compiled below C++17 stops with the one error below before any of the errors the first C++17
// construct would cause.
#pragma once

#if defined(_MSVC_LANG)
#define OXCORE_CXX_STANDARD _MSVC_LANG
#else
#define OXCORE_CXX_STANDARD __cplusplus
#endif
#if OXCORE_CXX_STANDARD < 201703L
#error "oxcore needs C++17 or later: compile with -std=c++17 (or /std:c++17)"
#endif
#undef OXCORE_CXX_STANDARD
