#pragma once

#include <string_view>

namespace rulewarden::support {

// Whether text equals ascii without regard to letter case, under Unicode simple case
// folding; ascii must hold ASCII only. Besides the ASCII letters, exactly two code points
// fold onto ASCII letters: U+212A KELVIN SIGN onto "k" and U+017F LATIN SMALL LETTER LONG S
// onto "s". Any other non-ASCII byte, including malformed UTF-8, never matches.
bool EqualFoldASCII(std::string_view text, std::string_view ascii);

}  // namespace rulewarden::support
