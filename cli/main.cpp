// quanzop-cli: the calculator's actions from a shell, one action per call.
//
//   quanzop-cli [--base B] [--precision BITS] [--grouping] [--yes | --no] [--progress]
//               ACTION ARGS...
//
// Negative numbers are everyday operands ("div -7 2", "--base 16 add -ff 1"), so the arguments
// after the action are sorted before parsing: only the options the action defines are options,
// everything else is an operand.
#include "CliCommon.h"
#include "EngineError.h"

#include <iostream>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using qz::cli::Command;

struct GlobalOption {
    const char* name;
    bool takesValue;
};
// Has to agree with the options main() adds to the app. An option missing here would be taken for
// an operand when it follows the action, and a wrong takesValue would separate an option from its
// value or swallow the next word.
constexpr GlobalOption globalOptions[] = {
    {"--base", true},  {"--precision", true}, {"--grouping", false},
    {"--yes", false},  {"--no", false},       {"--progress", false},
    {"--help", false}, {"-h", false},         {"--version", false}};

// Compares only the part before '=', so "--base=16" is found as "--base". Without '=', find()
// gives npos and substr() keeps the whole token.
const GlobalOption* findGlobal(const std::string& token) {
    const std::string name = token.substr(0, token.find('='));
    for (const GlobalOption& g : globalOptions) {
        if (name == g.name) return &g;
    }
    return nullptr;
}

// Looks for the token among the options the action itself defines, by exact name. Since "-ff" is
// not equal to any "-" plus one letter, a hexadecimal operand like it is not mistaken for a bundle
// of short flags.
const CLI::Option* findOption(CLI::App& sub, const std::string& token) {
    const std::string name = token.substr(0, token.find('='));
    for (const CLI::Option* opt : sub.get_options()) {
        if (!opt->nonpositional()) continue;
        for (const std::string& l : opt->get_lnames()) {
            if (name == "--" + l) return opt;
        }
        for (const std::string& s : opt->get_snames()) {
            if (name == "-" + s) return opt;
        }
    }
    return nullptr;
}

// Reorders the arguments into: globals, action, the action's options, "--", operands.
std::vector<std::string> arrangeArguments(CLI::App& app, const std::vector<std::string>& args) {
    std::vector<std::string> globals, options, operands;
    std::string action;
    CLI::App* sub = nullptr;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& t = args[i];
        // A lone "-" is not an option: it stays an operand, the one that stands for a line of
        // stdin.
        const bool optionLike = t.size() > 1 && t[0] == '-';
        if (sub && t == "--") {
            operands.insert(operands.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        if (optionLike) {
            // The action's own options are tried before the global ones, so a name that both
            // define belongs to the action once the action has been seen.
            const CLI::Option* own = sub ? findOption(*sub, t) : nullptr;
            if (own) {
                options.push_back(t);
                // Flags expect no items and stand alone. For the others the next token goes along
                // as the value, even if it starts with '-', unless the value is already attached
                // with '='.
                if (own->get_items_expected_max() > 0 && t.find('=') == std::string::npos &&
                    i + 1 < args.size())
                    options.push_back(args[++i]);
                continue;
            }
            // Global options are accepted on either side of the action: "cf 1 2 1 --base 16"
            // becomes "--base 16 cf -- 1 2 1".
            if (const GlobalOption* g = findGlobal(t)) {
                globals.push_back(t);
                if (g->takesValue && t.find('=') == std::string::npos && i + 1 < args.size())
                    globals.push_back(args[++i]);
                continue;
            }
            if (!sub) {
                globals.push_back(t); // an unknown option before the action: a usage error
                continue;
            }
        }
        // The first word that is neither an option nor its value names the action. After that,
        // tokens no option claims fall through to the operands, which is how "div -7 2" becomes
        // "div -- -7 2".
        if (!sub) {
            action = t;
            // The overload with a filter lists all registered subcommands. The one without
            // arguments gives only the parsed ones, and nothing has been parsed yet.
            for (CLI::App* candidate : app.get_subcommands([](CLI::App*) { return true; })) {
                if (candidate->get_name() == t) sub = candidate;
            }
            if (!sub) globals.push_back(t);
            continue;
        }
        operands.push_back(t);
    }
    std::vector<std::string> out = globals;
    if (sub) {
        out.push_back(action);
        out.insert(out.end(), options.begin(), options.end());
        if (!operands.empty()) {
            // Tells CLI11 that only positionals follow. Without it "-7" would be parsed as an
            // option.
            out.push_back("--");
            out.insert(out.end(), operands.begin(), operands.end());
        }
    }
    return out;
}

// Handed to the status line as a function and asked again for each live text, so a resized window
// counts from the next text on. Falls back to 80 columns when the call fails or reports a width of
// zero.
std::size_t terminalColumns() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

} // namespace

int main(int argc, char** argv) {
    // Operands of millions of digits come through stdin; the synchronised streams read them a
    // character at a time.
    std::ios::sync_with_stdio(false);
    CLI::App app{"Quanzop: arbitrary-precision calculator with number-theory tools"};
    app.name("quanzop-cli");
    app.require_subcommand(1);
    app.set_version_flag("--version", "quanzop-cli 2.5");
    app.footer("An operand given as '-' is read from the next line of standard input.\n"
               "Results go to stdout, one box per line; messages go to stderr, and so do\n"
               "status and progress texts when stderr is a terminal or with --progress.\n"
               "Exit status: 0 result, 1 ended with a message, 2 usage error.");

    int base = 10;
    long precision = qz::DefaultFloatPrecision;
    bool grouping = false, yes = false, no = false, progress = false;
    app.add_option("--base", base, "number base of operands and results (2..36)")
        ->check(CLI::Range(qz::MinBase, qz::MaxBase));
    app.add_option("--precision", precision, "floating-point precision in bits")
        ->check(CLI::Range(1L, qz::MaxFloatPrecision));
    app.add_flag("--grouping", grouping, "group the digits of results");
    auto* yesOpt = app.add_flag("--yes", yes, "answer Yes to every question");
    app.add_flag("--no", no, "answer No to every question")->excludes(yesOpt);
    app.add_flag("--progress", progress,
                 "status and progress texts on stderr also when it is not a terminal, one per "
                 "line, progress at most once a second");

    // Each command must define its options before the arguments are arranged, because findOption()
    // reads them from the sub-application.
    auto& registry = qz::cli::commandRegistry();
    for (auto& cmd : registry) {
        CLI::App* sub = app.add_subcommand(cmd->name(), cmd->summary());
        cmd->define(*sub);
    }

    std::vector<std::string> args(argv + 1, argv + argc);
    // Finds a mistyped action before the parser sees it. Without any such word, as with "--help"
    // alone, the loop falls through and the parser decides.
    for (const std::string& a : args) {
        if (a.empty() || a[0] == '-') continue;
        if (!app.get_subcommands([&](CLI::App* s) { return s->get_name() == a; }).empty()) break;
        // The first word that is not an option value must be an action.
        const bool isValue = &a != &args[0] && ((&a)[-1] == "--base" || (&a)[-1] == "--precision");
        // In "--base 16 cf" the word 16 is passed over because "--base" stands before it, and the
        // loop goes on to cf. The test against the first element keeps the look back inside the
        // vector.
        if (isValue) continue;
        std::cerr << "Unknown action: " << a << "\nRun with --help for the list of actions.\n";
        return qz::cli::ExitUsage;
    }
    std::vector<std::string> arranged = arrangeArguments(app, args);
    // These pointers refer into the strings of arranged, which must not change until parse() has
    // returned.
    std::vector<char*> cargs{argv[0]};
    for (std::string& a : arranged)
        cargs.push_back(a.data());

    // State and host are declared outside the try block because the handlers below still need the
    // host to show their messages.
    qz::CalcState state;
    qz::cli::CliHost host;
    try {
        // Parsing fills the local variables bound above, so the settings can be copied into the
        // state only afterwards, and before the command runs.
        app.parse(static_cast<int>(cargs.size()), cargs.data());
        state.setNumberBase(base);
        state.setFloatPrecision(precision);
        state.setDigitGrouping(grouping);
        // With neither option the preset stays empty and the host has to find an answer itself.
        // Giving both is already refused by excludes().
        if (yes) host.presetAnswer = true;
        if (no) host.presetAnswer = false;
        host.stdinIsTerminal = isatty(STDIN_FILENO) != 0;
        using Mode = qz::cli::StatusLine::Mode;
        // A terminal gets the live line with or without --progress. If neither condition holds,
        // the mode stays Off.
        if (isatty(STDERR_FILENO))
            host.setStatusMode(Mode::Live, terminalColumns);
        else if (progress)
            host.setStatusMode(Mode::Lines);

        for (auto& cmd : registry) {
            if (app.got_subcommand(cmd->name())) {
                qz::cli::ResultOutput out(std::cout, host);
                qz::cli::CommandContext ctx{state, host, out};
                const int status = cmd->run(ctx);
                out.flush();
                host.endStatusLine();
                return status;
            }
        }
        return qz::cli::ExitUsage;
    } catch (const CLI::ParseError& e) {
        // Prints the help, the version or the error. Help and version give code 0, and every other
        // CLI11 code is folded into the single usage status 2. Errors a command throws while
        // running, such as a missing stdin line in resolveOperand(), also arrive here.
        const int code = app.exit(e);
        return code == 0 ? 0 : qz::cli::ExitUsage;
    } catch (const qz::EngineError& e) {
        host.showMessage(e.what());
        return qz::cli::ExitMessage;
    } catch (const std::bad_alloc&) {
        // Has to come before the std::exception handler, which would otherwise catch this too and
        // show the library's own text.
        host.showMessage("Out of memory");
        return qz::cli::ExitMessage;
    } catch (const std::exception& e) {
        // Nothing may end the program by abort: a failure of the system (a thread that cannot
        // start, say) is a message like any other.
        host.showMessage(e.what());
        return qz::cli::ExitMessage;
    } catch (...) {
        host.showMessage("Unexpected error");
        return qz::cli::ExitMessage;
    }
}
