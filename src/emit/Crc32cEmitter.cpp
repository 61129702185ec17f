#include "emit/Crc32cEmitter.hpp"

namespace vantorel {

const std::string& Crc32cEmitter::BuildHeader() {
    static const std::string text;
    return text;
}
const std::string& Crc32cEmitter::BuildSource() {
    static const std::string text;
    return text;
}

} // namespace vantorel
