#include "emit/SuperblockEmitter.hpp"

namespace vantorel {

const std::string& SuperblockEmitter::BuildHeader() {
    static const std::string text;
    return text;
}
const std::string& SuperblockEmitter::BuildSource() {
    static const std::string text;
    return text;
}

} // namespace vantorel
