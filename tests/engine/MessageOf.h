// The text of the EngineError a call throws, for tables of refused inputs.
#pragma once

#include "EngineError.h"

#include <functional>
#include <string>

namespace qz::test {

inline std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EngineError& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace qz::test
