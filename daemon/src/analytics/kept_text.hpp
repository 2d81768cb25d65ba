#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace zorla::analytics {

/// Keeps the texts the snapshot picks out of its inputs alive until it is
/// written. A text that lies in the current source (the input text, which
/// the caller keeps alive) is kept as a view; anything else (a text the
/// document decoded, or a value only the strict reader could read) is
/// copied here.
class KeptText {
public:
    /// The text that views may point into from now on.
    void set_source(std::string_view source) { m_source = source; }

    std::string_view keep(std::string_view text) {
        const std::less<const char*> before;
        if (!before(text.data(), m_source.data()) && !before(m_source.data() + m_source.size(), text.data() + text.size())) {
            return text;
        }
        return m_copies.emplace_back(text);
    }

private:
    std::string_view m_source;
    std::deque<std::string> m_copies;
};

}  // namespace zorla::analytics
