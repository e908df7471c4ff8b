// Runs a program with arguments and standard input; returns its output and exit status.
#pragma once

#include <string>
#include <vector>

namespace qz::test {

struct ProcessResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = "");

} // namespace qz::test
