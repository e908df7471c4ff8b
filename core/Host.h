// Host: the only way the core talks to a person. The window implements it with Qt, the
// command line with stderr and flags, the tests with a recorder.
#pragma once

#include <cstdint>
#include <string>

namespace qz {

// Colours as the window knows them: $00BBGGRR.
using TColor = std::uint32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clGreen = 0x008000;
constexpr TColor clAqua = 0xFFFF00;
constexpr TColor clGray = 0x808080;

enum class Buttons { Ok, YesNo, OkCancel };
enum class Answer { Ok, Yes, No, Cancel };

// True for the answer that lets the work go ahead (Yes or OK).
inline bool Proceeds(Answer a) {
    return a == Answer::Yes || a == Answer::Ok;
}

class Host {
public:
    virtual ~Host() = default;
    // A plain message box with one OK button.
    virtual void showMessage(const std::string& text) = 0;
    // A question with a warning icon; `text` may hold CR LF line breaks.
    virtual Answer ask(const std::string& caption, const std::string& text, Buttons buttons) = 0;
    virtual void setStatus(const std::string& text, TColor colour) = 0;
    // Keeps the window live during long work; stop buttons reach the work through the flags.
    virtual void pump() = 0;
    // Progress of long work (a line of text the window shows or the terminal prints).
    virtual void progress(const std::string& text) = 0;
};

// SetStatus("Working...") now and SetStatus("Ready...") on every way out of the scope.
class WorkingStatus {
public:
    explicit WorkingStatus(Host& host) : host_(host) {
        host_.setStatus("Working...", clRed);
        host_.pump();
    }
    ~WorkingStatus() { host_.setStatus("Ready...", clLime); }
    WorkingStatus(const WorkingStatus&) = delete;
    WorkingStatus& operator=(const WorkingStatus&) = delete;

private:
    Host& host_;
};

} // namespace qz
