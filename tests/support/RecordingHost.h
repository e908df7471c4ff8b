// A Host for tests: records what the core shows and answers questions as told.
#pragma once

#include "Host.h"

#include <string>
#include <vector>

namespace qz::test {

// Each call made through Host is appended to a list, counted or stored in a public field, and
// nothing is shown or waited for. A test sets answer beforehand, runs the code under test and then
// reads the fields.
class RecordingHost : public Host {
public:
    std::vector<std::string> messages;
    std::vector<std::string> questions; // caption + "|" + text
    std::vector<std::string> statuses;
    std::vector<std::string> progressLines;
    TColor lastColour = 0;
    // Returned for every question, whatever buttons were offered.
    Answer answer = Answer::No;
    int pumps = 0;

    void showMessage(const std::string& text) override { messages.push_back(text); }
    Answer ask(const std::string& caption, const std::string& text, Buttons) override {
        questions.push_back(caption + "|" + text);
        return answer;
    }
    void setStatus(const std::string& text, TColor colour) override {
        statuses.push_back(text);
        lastColour = colour;
    }
    void pump() override { ++pumps; }
    void progress(const std::string& text) override { progressLines.push_back(text); }
};

} // namespace qz::test
