/*
 * Parses test JSON texts into documents the holder keeps and returns their root views. Texts and
 * documents sit in deques, whose growth leaves earlier elements in place, so older views stay
 * valid.
 */
#include "support/json_documents.hpp"

#include <gtest/gtest.h>

namespace zorla::testing {

std::vector<json::View> JsonDocuments::parse(const std::vector<std::string>& texts) {
    std::vector<json::View> views;
    for (const std::string& text : texts) {
        m_texts.push_back(text);
        json::Document& document = m_documents.emplace_back();
        EXPECT_TRUE(document.parse(m_texts.back())) << text;
        views.push_back(document.root());
    }
    return views;
}

}  // namespace zorla::testing
