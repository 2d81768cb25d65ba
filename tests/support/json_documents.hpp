#pragma once

// Parsed JSON documents whose views stay valid as long as the holder lives,
// for tests of code that reads `json::View`s.

#include <deque>
#include <string>
#include <vector>

#include "json/document.hpp"

namespace zorla::testing {

class JsonDocuments {
public:
    /// The root view of each text, in order; a text that does not parse is
    /// a test failure (and a missing view).
    std::vector<json::View> parse(const std::vector<std::string>& texts);

private:
    std::deque<std::string> m_texts;
    std::deque<json::Document> m_documents;
};

}  // namespace zorla::testing
