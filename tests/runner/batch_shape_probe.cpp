// Reads batch texts from standard input, each ended by a NUL byte, and writes the shape the
// program reads in each, one letter a line: S (only session options), T (a transaction opened
// first) or O (anything else). For tests that compare it with another reader of the same texts.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "runner/BatchShape.h"

int main() {
    const std::string input{std::istreambuf_iterator<char>(std::cin),
                            std::istreambuf_iterator<char>()};
    std::size_t from = 0;
    while (from < input.size()) {
        std::size_t end = input.find('\0', from);
        if (end == std::string::npos) {
            end = input.size();
        }
        const QByteArrayView text(input.data() + from, static_cast<qsizetype>(end - from));
        switch (qm::batchShape(text)) {
            case qm::BatchShape::SessionOptions:
                std::cout << "S\n";
                break;
            case qm::BatchShape::OpensTransaction:
                std::cout << "T\n";
                break;
            case qm::BatchShape::Other:
                std::cout << "O\n";
                break;
        }
        from = end + 1;
    }
    return 0;
}
