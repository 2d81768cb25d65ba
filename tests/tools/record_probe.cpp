// record-probe <record> [--pretty]: reads standard input as one whole
// document of the named record and prints it back (compact, or pretty with
// --pretty) followed by a line feed, exiting 0; or prints
// "error: <message>" and exits 1. A test tool, not installed.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "support/record_catalog.hpp"

int main(int argc, char** argv) {
    using zorla::testing::find_record;
    using zorla::testing::record_catalog;
    if (argc < 2 || argc > 3 || (argc == 3 && std::string_view(argv[2]) != "--pretty")) {
        std::cerr << "usage: record-probe <record> [--pretty]\nrecords:";
        for (const auto& entry : record_catalog()) std::cerr << ' ' << entry.name;
        std::cerr << '\n';
        return 2;
    }
    const auto* record = find_record(argv[1]);
    if (record == nullptr) {
        std::cerr << "record-probe: unknown record " << argv[1] << '\n';
        return 2;
    }
    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto output = record->read_and_write(input, argc == 3 ? zorla::json::Style::pretty : zorla::json::Style::compact);
    if (!output.ok()) {
        std::cout << "error: " << output.error().to_string() << '\n';
        return 1;
    }
    std::cout << *output << '\n';
    return 0;
}
