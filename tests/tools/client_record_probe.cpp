// client-record-probe <record>: reads standard input as one whole document
// with the client reader of the named record (or "generic" for the generic
// value) and prints it as one line of compact JSON with every field, exiting
// 0; or prints "error: <message>" and exits 1. `--help` lists the names. A
// test tool, not installed.

#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "util/utf8.hpp"
#include "support/client_record_catalog.hpp"

namespace {

void print_usage(std::ostream& out) {
    out << "usage: client-record-probe <record>\n"
           "Reads standard input as one JSON document of <record> and prints it back\n"
           "as one line of compact JSON with every field.\n"
           "records:\n";
    for (const auto& entry : zorla::testing::client_record_catalog()) out << "  " << entry.name << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        print_usage(std::cout);
        return 0;
    }
    if (argc != 2) {
        print_usage(std::cerr);
        return 2;
    }
    const auto* record = zorla::testing::find_client_record(argv[1]);
    if (record == nullptr) {
        std::cerr << "client-record-probe: unknown record " << argv[1] << " (see --help)\n";
        return 2;
    }
    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    // The readers take text, as the loopback client hands it over.
    if (!zorla::util::is_valid_utf8(input)) {
        std::cout << "error: stream did not contain valid UTF-8\n";
        return 1;
    }
    auto printed = record->read_and_print(input);
    if (!printed.ok()) {
        std::cout << "error: " << printed.error().to_string() << '\n';
        return 1;
    }
    std::cout << *printed << '\n';
    return 0;
}
