// quanzop-cli eval: the value of an integer expression, as the number boxes read it.
#include "CliCommon.h"
#include "NumberText.h"
#include "OperandCheck.h"
#include "gmpUnit.h"

#include <ostream>

namespace qz::cli {

namespace {

// Joins the words, checks them as a number or expression in the current base, then prints the
// integer result in that same base.
class EvalCommand : public Command {
public:
    std::string name() const override { return "eval"; }
    std::string summary() const override {
        return "value of the integer expression EXPR, e.g. 2^128+1, (10^71-1)/9, 300!+1";
    }
    void define(CLI::App& sub) override {
        sub.add_option("EXPR", words_,
                       "the expression; several words are joined with blanks ('-' reads a line "
                       "of stdin)")
            ->required();
        sub.footer(ExpressionSyntaxHelp);
    }
    int run(CommandContext& ctx) override {
        std::string text;
        // The words 2, + and 3 become "2 + 3", with no blank in front of the first.
        for (const std::string& w : words_)
            text += (text.empty() ? "" : " ") + w;
        // Only a lone "-" means standard input; among several words it stays a minus sign.
        if (words_.size() == 1) text = resolveOperand(text, ctx.host);
        const int base = ctx.state.NumberBase();
        const int kind = CheckNumberOrExpressionShown(text, base, ctx.host);
        // A float gets its message here, and like every other kind that isn't an integer it ends
        // with ExitMessage and prints no result.
        if (kind == okFloat) ctx.host.showMessage("An integer is required");
        if (kind != okInteger) return ExitMessage;
        text = IntConvertBase(text, base, base); // a plain number as the engine writes results
        // Grouping comes last, because it only changes how the converted digits are shown.
        if (ctx.state.DigitGrouping()) text = InsertDigitGrouping(text, base);
        printBoxes(ctx.out, {text});
        return ExitOk;
    }

private:
    std::vector<std::string> words_;
};
const CommandRegistrar evalCmd([] { return std::make_unique<EvalCommand>(); });

} // namespace

} // namespace qz::cli
