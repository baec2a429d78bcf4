// VORN_PRINTF_FORMAT marks a function as taking a printf format, so that the compiler
// checks every call of it, and refuses a format that is not a constant
// (-Werror=format-security): client text can then never become a format.
#pragma once

#if defined(__MINGW32__)
// mingw's C++ library uses its own (ANSI) printf family, which follows GNU's rules.
#define VORN_PRINTF_FORMAT(formatIndex, firstArgument) \
  __attribute__((format(gnu_printf, formatIndex, firstArgument)))
#elif defined(__GNUC__) || defined(__clang__)
#define VORN_PRINTF_FORMAT(formatIndex, firstArgument) \
  __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define VORN_PRINTF_FORMAT(formatIndex, firstArgument)
#endif
