// GCC 12 (Debian 12's compiler) may report -Wrestrict inside libstdc++ for
// a string literal put in front of a std::string temporary, as in
// "|" + std::to_string(n): once operator+ and basic_string::insert are
// inlined (at -O3, and at -O2 depending on the code around), it takes the
// insertion at the front for a memcpy of some 2^63 bytes that overlaps
// itself ("accessing 9223372036854775810 or more bytes at offsets [2, ...]").
// The code is correct; the warning is a known false positive of that
// compiler (GCC bug 105329).
//
// The two marks silence that one warning, for GCC 12 only, for the lines
// between them (a statement or a short function that builds such a string),
// and nowhere else; every other compiler sees nothing. Each use says why in
// a short comment.
#ifndef VALUE_COMMON_GCC12_RESTRICT_H_
#define VALUE_COMMON_GCC12_RESTRICT_H_

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define VALUE_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define VALUE_GCC12_RESTRICT_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#else
#define VALUE_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
#define VALUE_GCC12_RESTRICT_FALSE_POSITIVE_END
#endif

#endif  // VALUE_COMMON_GCC12_RESTRICT_H_
