// EngineError: the one exception type that crosses an action's boundary; its text is shown as is.
#pragma once

#include <stdexcept>
#include <string>

namespace qz {

class EngineError : public std::runtime_error {
public:
    explicit EngineError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace qz
