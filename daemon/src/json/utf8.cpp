#include "json/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zorla::json {

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
        if (c >= 0xC2 && c <= 0xDF) {
            if (end - p < 2 || !continuation(p[1])) return false;
            p += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (end - p < 3) return false;
            const unsigned char b1 = p[1];
            if (c == 0xE0 && (b1 < 0xA0 || b1 > 0xBF)) return false;
            if (c == 0xED && (b1 < 0x80 || b1 > 0x9F)) return false;
            if (!continuation(b1) || !continuation(p[2])) return false;
            p += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (end - p < 4) return false;
            const unsigned char b1 = p[1];
            if (c == 0xF0 && (b1 < 0x90 || b1 > 0xBF)) return false;
            if (c == 0xF4 && (b1 < 0x80 || b1 > 0x8F)) return false;
            if (!continuation(b1) || !continuation(p[2]) || !continuation(p[3])) return false;
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace zorla::json
