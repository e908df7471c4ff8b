// Terminal Host, command registry and operand input of quanzop-cli.
#include "CliCommon.h"

#include <csignal>
#include <iostream>

namespace qz::cli {

// The status line writes to standard error, the same stream as the prompt in ask(), so ask() has
// to clear it before printing a question.
CliHost::CliHost() : line_(std::cerr) {}

void CliHost::setStatusMode(StatusLine::Mode mode, std::function<std::size_t()> width) {
    line_.setMode(mode, std::move(width));
}

void CliHost::showMessage(const std::string& text) {
    ++messages_;
    line_.message(text);
}

// An Ok box is only a message and never waits for input. For the rest a preset answer wins over
// the terminal, and it maps to Ok/Cancel or Yes/No depending on the buttons asked for.
Answer CliHost::ask(const std::string& caption, const std::string& text, Buttons buttons) {
    if (buttons == Buttons::Ok) {
        showMessage(text);
        return Answer::Ok;
    }
    const Answer yes = buttons == Buttons::OkCancel ? Answer::Ok : Answer::Yes;
    const Answer no = buttons == Buttons::OkCancel ? Answer::Cancel : Answer::No;
    if (presetAnswer) return *presetAnswer ? yes : no;
    if (!stdinIsTerminal || stdinUsedForOperands) {
        // A question nobody can answer is answered No, and says so: a run that ends at once
        // with INTERRUPTED would not tell why.
        showMessage(caption + ": answered No (" +
                    (stdinUsedForOperands ? "standard input holds the operands"
                                          : "standard input is not a terminal") +
                    "); --yes answers Yes");
        return no;
    }

    // A carriage return would send the cursor back to the start of the line and let the text
    // overwrite the caption.
    std::string plain = text;
    for (std::size_t p; (p = plain.find('\r')) != std::string::npos;) plain.erase(p, 1);
    line_.clear();
    std::cerr << caption << ": " << plain << " [y/N] " << std::flush;
    std::string line;
    // End of input counts as No. Only the first character decides: "yes" and "Y" accept, while an
    // empty line or " y" declines.
    if (!std::getline(std::cin, line)) return no;
    return (!line.empty() && (line[0] == 'y' || line[0] == 'Y')) ? yes : no;
}

void CliHost::setStatus(const std::string& text, TColor) {
    // "Working..." and "Ready..." frame every action; only other status texts are news.
    if (text != "Working..." && text != "Ready...") line_.status(text);
}

void CliHost::progress(const std::string& text) {
    line_.progress(text);
}

// The base class is built before buffer_ exists, so it starts with a null buffer. Installing the
// real one in the body also clears the bad state that the null buffer left.
ResultOutput::ResultOutput(std::ostream& out, CliHost& host)
    : std::ostream(nullptr), buffer_(out.rdbuf(), host) {
    rdbuf(&buffer_);
}

ResultOutput::Buffer::int_type ResultOutput::Buffer::overflow(int_type c) {
    // An eof argument means there is no character to write; not_eof() returns some other value, so
    // the caller sees success.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    host_.endStatusLine();
    return out_->sputc(traits_type::to_char_type(c));
}

std::streamsize ResultOutput::Buffer::xsputn(const char* s, std::streamsize n) {
    host_.endStatusLine();
    return out_->sputn(s, n);
}

std::vector<std::unique_ptr<Command>>& commandRegistry() {
    // Built on the first call, so registrars in different source files can add commands whatever
    // order their static objects are initialised in.
    static std::vector<std::unique_ptr<Command>> registry;
    return registry;
}

CommandRegistrar::CommandRegistrar(std::function<std::unique_ptr<Command>()> make) {
    commandRegistry().push_back(make());
}

std::string resolveOperand(const std::string& arg, CliHost& host) {
    if (arg != "-") return arg;
    // Set before reading, so that a later ask() doesn't take the next operand line as its answer.
    host.stdinUsedForOperands = true;
    std::string line;
    if (!std::getline(std::cin, line))
        throw CLI::ValidationError("operand", "'-' given but standard input has no line left");
    return line;
}

void printBoxes(std::ostream& out, const std::vector<std::string>& boxes) {
    for (const std::string& box : boxes) {
        out.write(box.data(), static_cast<std::streamsize>(box.size()));
        out.put('\n');
    }
    out.flush();
}

namespace {
// A signal handler receives no user data, so it finds the flags through this pointer.
StopFlags* interruptFlags = nullptr;

extern "C" void onInterrupt(int) {
    if (interruptFlags) {
        interruptFlags->StopRequested.store(true);
        interruptFlags->AbortRequested.store(true);
    }
}
} // namespace

void stopOnInterrupt(StopFlags& flags) {
    // Set before the handler is installed. Nothing here resets it, so flags must outlive any later
    // Ctrl+C.
    interruptFlags = &flags;
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

} // namespace qz::cli
