// Shared pieces of quanzop-cli: the terminal Host, the command registry and operand input.
//
// A command is one action of the calculator. Each source file of this folder may register
// commands with a static CommandRegistrar; main() builds the argument parser from the registry.
#pragma once

#include "CalcState.h"
#include "Host.h"
#include "StatusLine.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace qz::cli {

enum ExitStatus : int { ExitOk = 0, ExitMessage = 1, ExitUsage = 2 };

// Answers questions from --yes/--no, or on the terminal when stdin is one, else No. Messages go
// to stderr, one per line; status and progress texts go to the status line (StatusLine.h), which
// shows them on a terminal or with --progress. Long work may call progress() as often as it
// likes, from any thread: the line keeps to its own pace.
class CliHost : public Host {
public:
    std::optional<bool> presetAnswer;
    bool stdinIsTerminal = false;
    bool stdinUsedForOperands = false;

    CliHost();
    // Off by default; main() chooses from stderr and --progress.
    void setStatusMode(StatusLine::Mode mode, std::function<std::size_t()> width = {});

    void showMessage(const std::string& text) override;
    Answer ask(const std::string& caption, const std::string& text, Buttons buttons) override;
    void setStatus(const std::string& text, TColor colour) override;
    void pump() override {}
    void progress(const std::string& text) override;

    // Wipes a live status line: before a result, and before the program ends.
    void endStatusLine() { line_.clear(); }

    int messagesShown() const { return messages_.load(); }

private:
    StatusLine line_;
    std::atomic<int> messages_{0};
};

// Standard output for results. Each write first wipes a live status line, so a result never
// continues the status text on a terminal that shows both.
class ResultOutput : public std::ostream {
public:
    ResultOutput(std::ostream& out, CliHost& host);

private:
    class Buffer : public std::streambuf {
    public:
        Buffer(std::streambuf* out, CliHost& host) : out_(out), host_(host) {}

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int sync() override { return out_->pubsync(); }

    private:
        std::streambuf* out_;
        CliHost& host_;
    };
    Buffer buffer_;
};

struct CommandContext {
    CalcState& state;
    CliHost& host;
    std::ostream& out; // results only (a ResultOutput in the program)
};

class Command {
public:
    virtual ~Command() = default;
    virtual std::string name() const = 0;
    virtual std::string summary() const = 0;
    // Adds the command's positionals and options to its sub-application.
    virtual void define(CLI::App& sub) = 0;
    virtual int run(CommandContext& ctx) = 0;
};

std::vector<std::unique_ptr<Command>>& commandRegistry();

struct CommandRegistrar {
    explicit CommandRegistrar(std::function<std::unique_ptr<Command>()> make);
};

// The operand of the actions that take a number or an expression, and the expression syntax
// (the footer of eval --help).
inline constexpr const char* ExpressionOperandHelp =
    "number or expression such as 2^128+1 ('-' reads a line of stdin; syntax: eval --help)";
inline constexpr const char* ExpressionSyntaxHelp =
    "Expressions (for eval, factor, isprime, nextprime and each line of factor --batch):\n"
    "  integers in the current base, with digit grouping as in plain numbers (\",\" in base\n"
    "  10, a blank in the others); blanks between the parts are ignored.\n"
    "  a+b a-b a*b a/b (exact only) a%b (remainder, 0 to |b|-1) a^b (right to left), -a,\n"
    "  brackets; n! (factorial), n# (product of the primes up to n); fib(n), luc(n)\n"
    "  (Fibonacci and Lucas numbers), nextprime(n) and prevprime(n) (probable primes above\n"
    "  and below n), gcd(a,b). -2^2 is -4; 2^3! is 2^6; in base 10 write the arguments of a\n"
    "  function without grouping commas.\n"
    "  Examples: 2^128+1  (10^71-1)/9  300!+1  1000#-1  fib(500)  nextprime(10^100)\n"
    "  A result (or a step on the way) of more than about 20 million decimal digits is\n"
    "  refused before it is computed, and so is nextprime or prevprime of more than about\n"
    "  1,020 digits. A plain number is read exactly as before.\n";

// An operand given as "-" is the next line of stdin (numbers of millions of digits do not fit
// on a command line). Throws CLI::ValidationError when stdin has no line left.
std::string resolveOperand(const std::string& arg, CliHost& host);

// Prints each box text on a line of its own.
void printBoxes(std::ostream& out, const std::vector<std::string>& boxes);

// Ctrl+C sets the stop flags (as the window's Stop/Abort buttons do) instead of killing the
// process, for commands that poll them.
void stopOnInterrupt(StopFlags& flags);

} // namespace qz::cli
