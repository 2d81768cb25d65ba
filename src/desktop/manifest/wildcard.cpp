#include "desktop/manifest/wildcard.hpp"

#include <cstddef>

namespace zorla::desktop::manifest {

bool wildcard_match(std::string_view pattern, std::string_view text, QuestionMark question_mark) {
    // Greedy with one backtrack point: on a mismatch, the last "*" takes one
    // more byte. Linear in practice and never exponential.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() &&
                   (pattern[p] == text[t] || (pattern[p] == '?' && question_mark == QuestionMark::any_byte))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace zorla::desktop::manifest
