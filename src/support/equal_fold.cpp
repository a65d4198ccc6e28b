#include "support/equal_fold.h"

namespace rulewarden::support {

namespace {

constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";  // U+212A, folds onto "k"
constexpr std::string_view kLongS = "\xC5\xBF";           // U+017F, folds onto "s"

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFoldASCII(std::string_view text, std::string_view ascii) {
  std::size_t i = 0;
  for (char want : ascii) {
    if (i >= text.size()) return false;
    char have = text[i];
    if (static_cast<unsigned char>(have) < 0x80) {
      ++i;
    } else if (text.substr(i).starts_with(kKelvinSign)) {
      // UTF-8 encodings are unique, so comparing bytes also rejects overlong forms.
      have = 'k';
      i += kKelvinSign.size();
    } else if (text.substr(i).starts_with(kLongS)) {
      have = 's';
      i += kLongS.size();
    } else {
      return false;
    }
    if (lowerASCII(have) != lowerASCII(want)) return false;
  }
  return i == text.size();
}

}  // namespace rulewarden::support
