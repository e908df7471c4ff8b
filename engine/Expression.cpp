// Integer expressions: a precedence parser into postfix order, and a stack machine that
// evaluates it with size estimates before every operation that can grow its operands.
#include "Expression.h"

#include "EngineError.h"
#include "NumberText.h"
#include "gmpUnit.h"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

namespace qz {

namespace {

// Precedence from loose to tight: + -, then * / %, then unary minus, then ^ (right to left),
// then the postfix ! and #, which bind to the operand just before them. So -2^2 is -4,
// 2^3! is 2^6 and -3! is -6.
enum class Op : std::uint8_t {
    Literal,
    Neg,
    Add,
    Sub,
    Mul,
    Div,
    Mod,
    Pow,
    Factorial,
    Primorial,
    Fib,
    Luc,
    NextPrime,
    PrevPrime,
    Gcd,
    Bracket, // only on the operator stack: an open "(" that is no function call
};

// One step of the postfix program. `at` is the byte offset of its token (a literal's first
// digit, an operator, a function's name) for messages; `length` is a literal's length.
struct Step {
    Op op;
    std::uint32_t at;
    std::uint32_t length;
};

struct Function {
    const char* name;
    Op op;
    unsigned arity;
};

constexpr Function Functions[] = {{"fib", Op::Fib, 1},
                                  {"luc", Op::Luc, 1},
                                  {"nextprime", Op::NextPrime, 1},
                                  {"prevprime", Op::PrevPrime, 1},
                                  {"gcd", Op::Gcd, 2}};

const Function* functionOf(Op op) {
    for (const Function& f : Functions)
        if (f.op == op) return &f;
    return nullptr;
}

int precedence(Op op) {
    switch (op) {
    case Op::Add:
    case Op::Sub:
        return 1;
    case Op::Mul:
    case Op::Div:
    case Op::Mod:
        return 2;
    case Op::Neg:
        return 3;
    case Op::Pow:
        return 4;
    default:
        return 0;
    }
}

int digitValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

bool isLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isBlank(unsigned char c) {
    return c <= 0x20;
}

// The operator a character (or the UTF-8 sequence of the minus, times and division signs
// people paste from documents) stands for, and its length in bytes; {Literal, 0} for none.
struct Symbol {
    Op op;
    std::size_t length;
};

Symbol symbolAt(std::string_view s, std::size_t i) {
    switch (s[i]) {
    case '+':
        return {Op::Add, 1};
    case '-':
        return {Op::Sub, 1};
    case '*':
        return {Op::Mul, 1};
    case '/':
        return {Op::Div, 1};
    case '%':
        return {Op::Mod, 1};
    case '^':
        return {Op::Pow, 1};
    default:
        break;
    }
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("\xE2\x88\x92")) return {Op::Sub, 3}; // U+2212 minus sign
    if (rest.starts_with("\xC3\x97")) return {Op::Mul, 2};     // U+00D7 multiplication sign
    if (rest.starts_with("\xC3\xB7")) return {Op::Div, 2};     // U+00F7 division sign
    return {Op::Literal, 0};
}

std::string grouped(double value) {
    std::string digits = std::to_string(static_cast<unsigned long long>(value));
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(static_cast<std::size_t>(i), 1, ',');
    return digits;
}

// The position people count: characters from 1, a UTF-8 sequence being one character.
std::size_t positionOf(std::string_view s, std::size_t offset) {
    std::size_t pos = 1;
    for (std::size_t i = 0; i < offset && i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++pos;
    return pos;
}

std::string quoted(std::string_view s, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c > 0x20 && c < 0x7F) {
        std::string q = "'?'";
        q[1] = static_cast<char>(c);
        return q;
    }
    return "this character";
}

// ---- parsing ----

// Shunting-yard: operands go straight to the program, operators wait on a stack of their own
// until an operator of lower precedence (or the end of their bracket) comes. Both stacks live
// on the heap, so a text nested a million brackets deep parses like any other.
class Parser {
public:
    Parser(std::string_view text, int base) : s_(text), base_(base) {}

    std::vector<Step> parse() {
        bool operand = true;         // an operand (or a prefix sign) comes next
        bool afterFactorial = false; // the last token was a postfix "!"
        for (;;) {
            while (i_ < s_.size() && isBlank(static_cast<unsigned char>(s_[i_])))
                ++i_;
            if (operand) {
                readOperand(operand);
                afterFactorial = false;
                continue;
            }
            if (i_ == s_.size()) break;
            const char c = s_[i_];
            if (c == '!' || c == '#') {
                if (c == '!' && afterFactorial)
                    fail(i_, "n!! is no double factorial here; write (n!)! for the factorial "
                             "of a factorial");
                emit(c == '!' ? Op::Factorial : Op::Primorial, i_);
                afterFactorial = c == '!';
                ++i_;
                continue;
            }
            afterFactorial = false;
            if (const Symbol sym = symbolAt(s_, i_); sym.length > 0) {
                pushBinary(sym.op, i_);
                i_ += sym.length;
                operand = true;
            } else if (c == ')') {
                closeBracket();
                ++i_;
            } else if (c == ',') {
                nextArgument();
                ++i_;
                operand = true;
            } else {
                notAnOperator();
            }
        }
        while (!ops_.empty()) {
            const Pending& p = ops_.back();
            if (p.bracket) fail(p.at, "this '(' is never closed");
            emit(p.op, p.at);
            ops_.pop_back();
        }
        return std::move(program_);
    }

private:
    struct Pending {
        Op op;
        std::uint32_t at;
        bool bracket;         // "(" of a function call (op is the function) or of a group
        unsigned arguments;   // of a call: arguments begun so far
        std::uint32_t nameAt; // of a call: where its name starts
    };

    [[noreturn]] void fail(std::size_t at, const std::string& what) const {
        throw EngineError("Invalid expression at " + std::to_string(positionOf(s_, at)) + ": " +
                          what);
    }

    void emit(Op op, std::size_t at, std::size_t length = 0) {
        program_.push_back(
            {op, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(length)});
    }

    bool isDigit(unsigned char c) const { return digitValue(c) < base_; }

    std::string notADigit(std::size_t at) const {
        return quoted(s_, at) + " is not a digit in base " + std::to_string(base_);
    }

    // The innermost open bracket is a function's: its commas separate arguments.
    bool inCall() const { return !brackets_.empty() && brackets_.back(); }

    void openBracket(const Pending& p) {
        ops_.push_back(p);
        brackets_.push_back(p.op != Op::Bracket);
    }

    void readOperand(bool& operand) {
        if (i_ == s_.size()) fail(i_, "the expression ends where a number is expected");
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        const Symbol sym = symbolAt(s_, i_);
        if (sym.op == Op::Sub) {
            ops_.push_back({Op::Neg, static_cast<std::uint32_t>(i_), false, 0, 0});
            i_ += sym.length;
            return;
        }
        if (sym.op == Op::Add) { // a plus sign changes nothing
            ++i_;
            return;
        }
        if (c == '(') {
            openBracket({Op::Bracket, static_cast<std::uint32_t>(i_), true, 0, 0});
            ++i_;
            return;
        }
        if (isLetter(c) && readFunction()) return;
        if (isDigit(c)) {
            readLiteral();
            operand = false;
            return;
        }
        if (isLetter(c)) fail(i_, notADigit(i_));
        if (c == '.' || c == '@') fail(i_, "only integers can be used in an expression");
        if (sym.length > 0 || c == ')' || c == ',' || c == '!' || c == '#')
            fail(i_, "a number is expected before " + quoted(s_, i_));
        fail(i_, quoted(s_, i_) + " is not part of an expression");
    }

    // A name followed by "(" is a function call (in bases above 10 a name alone may be digits).
    bool readFunction() {
        std::size_t end = i_;
        while (end < s_.size() && isLetter(static_cast<unsigned char>(s_[end])))
            ++end;
        std::size_t open = end;
        while (open < s_.size() && isBlank(static_cast<unsigned char>(s_[open])))
            ++open;
        if (open == s_.size() || s_[open] != '(') return false;
        std::string name(s_.substr(i_, end - i_));
        for (char& ch : name)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        for (const Function& f : Functions) {
            if (name != f.name) continue;
            openBracket(
                {f.op, static_cast<std::uint32_t>(open), true, 1, static_cast<std::uint32_t>(i_)});
            i_ = open + 1;
            return true;
        }
        fail(i_,
             "unknown function '" + name + "' (there are fib, luc, nextprime, prevprime and gcd)");
    }

    // Digits of the base with the separators the operand check allows: "," in base 10 (not
    // in a function's arguments, where it separates them), a blank in the other bases.
    void readLiteral() {
        const char sep = GroupSeparator(base_);
        const bool grouping = sep != ',' || !inCall();
        const std::size_t start = i_;
        bool separated = false;
        while (i_ < s_.size()) {
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (isDigit(c)) {
                ++i_;
            } else if (grouping && c == static_cast<unsigned char>(sep) && i_ + 1 < s_.size() &&
                       isDigit(static_cast<unsigned char>(s_[i_ + 1]))) {
                separated = true;
                ++i_;
            } else {
                break;
            }
        }
        if (separated && IsInvalidNumber(s_.substr(start, i_ - start), base_))
            fail(start, "digit separators stand only between groups of three digits");
        emit(Op::Literal, start, i_ - start);
    }

    void reduceTo(int prec, bool rightToLeft) {
        while (!ops_.empty() && !ops_.back().bracket) {
            const int top = precedence(ops_.back().op);
            if (top < prec || (top == prec && rightToLeft)) break;
            emit(ops_.back().op, ops_.back().at);
            ops_.pop_back();
        }
    }

    void pushBinary(Op op, std::size_t at) {
        reduceTo(precedence(op), op == Op::Pow);
        ops_.push_back({op, static_cast<std::uint32_t>(at), false, 0, 0});
    }

    // Emits everything since the innermost open bracket; false when there is none.
    bool reduceBracket() {
        reduceTo(0, false);
        return !ops_.empty();
    }

    void closeBracket() {
        if (!reduceBracket()) fail(i_, "')' without a matching '('");
        const Pending p = ops_.back();
        ops_.pop_back();
        brackets_.pop_back();
        if (p.op == Op::Bracket) return;
        const Function* f = functionOf(p.op);
        if (p.arguments < f->arity)
            fail(i_, std::string(f->name) + " takes " + std::to_string(f->arity) + " arguments");
        emit(p.op, p.nameAt);
    }

    void nextArgument() {
        if (!reduceBracket() || ops_.back().op == Op::Bracket)
            fail(i_, "',' separates the arguments of a function, as in gcd(a,b)");
        Pending& p = ops_.back();
        const Function* f = functionOf(p.op);
        if (++p.arguments > f->arity)
            fail(i_, std::string(f->name) + " takes " +
                         (f->arity == 1 ? std::string("one argument")
                                        : std::to_string(f->arity) + " arguments"));
    }

    void notAnOperator() {
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '.' || c == '@') fail(i_, "only integers can be used in an expression");
        if (isLetter(c) && !isDigit(c)) fail(i_, notADigit(i_));
        if (isDigit(c) || isLetter(c) || c == '(')
            fail(i_, "an operator is expected before " + quoted(s_, i_));
        fail(i_, quoted(s_, i_) + " is not part of an expression");
    }

    std::string_view s_;
    int base_;
    std::size_t i_ = 0;
    std::vector<Step> program_;
    std::vector<Pending> ops_;
    std::vector<bool> brackets_; // the open brackets, inner last: true for a function's
};

// ---- evaluation ----

double log2Abs(mpz_srcptr z) {
    if (mpz_sgn(z) == 0) return 0;
    signed long exp2 = 0;
    const double d = std::fabs(mpz_get_d_2exp(&exp2, z));
    return static_cast<double>(exp2) + std::log2(d);
}

double bitsOf(mpz_srcptr z) {
    return static_cast<double>(mpz_sizeinbase(z, 2));
}

// log2(phi): the Fibonacci and Lucas numbers grow by this many bits a step.
constexpr double FibBitsPerStep = 0.69424191363061738;
// The primes up to n multiply to less than e^(1.01624 n).
constexpr double PrimorialBitsPerUnit = 1.01624 * 1.4426950408889634;
// What a prime search costs against the work budget, fitted to GMP's next-prime function: a
// search of 3400 bits takes a few seconds, and the cost grows about as bits^3.5.
constexpr double PrimeSearchCost = 3.5e-4;

class Machine {
public:
    Machine(std::string_view text, int base, const ExpressionLimits& limits)
        : s_(text), base_(base), limits_(limits) {}

    void run(const std::vector<Step>& program, Mpz& value) {
        for (const Step& step : program)
            execute(step);
        assert(stack_.size() == 1);
        mpz_swap(value, stack_.back());
    }

private:
    [[noreturn]] void fail(const Step& step, const std::string& what) const {
        throw EngineError("Invalid expression at " + std::to_string(positionOf(s_, step.at)) +
                          ": " + what);
    }

    // Refuses a result of about `bits` bits before it is computed.
    void ensureFits(const Step& step, double bits, const char* what) const {
        if (bits <= limits_.maxBits) return;
        const double perDigit = std::log2(static_cast<double>(base_));
        const double digits = bits / perDigit + 1;
        throw EngineError("Result too large at " + std::to_string(positionOf(s_, step.at)) + ": " +
                          what + " would have " +
                          (digits < 1e18 ? "about " + grouped(digits) : "more than 10^18") +
                          " digits; an expression may have at most " +
                          grouped(std::floor(limits_.maxBits / perDigit)) + " digits");
    }

    void charge(const Step& step, double bits) {
        work_ += bits;
        if (work_ <= limits_.maxWorkBits) return;
        throw EngineError("Expression too costly at " + std::to_string(positionOf(s_, step.at)) +
                          ": evaluating it would take too long; split it into smaller steps");
    }

    // A machine integer from 0 up for !, #, fib and luc; `what` names the operation.
    unsigned long smallArgument(const Step& step, mpz_srcptr n, const char* what) const {
        if (mpz_sgn(n) < 0) fail(step, std::string(what) + " needs a number from 0 up");
        return mpz_fits_ulong_p(n) ? mpz_get_ui(n) : ~0ul;
    }

    void execute(const Step& step) {
        switch (step.op) {
        case Op::Literal:
            return literal(step);
        case Op::Neg:
            mpz_neg(top(), top());
            return;
        case Op::Factorial: {
            const unsigned long n = smallArgument(step, top(), "'!'");
            ensureFits(step, std::lgamma(static_cast<double>(n) + 1) / std::log(2.0), "this n!");
            charge(step, std::lgamma(static_cast<double>(n) + 1) / std::log(2.0));
            mpz_fac_ui(top(), n);
            return;
        }
        case Op::Primorial: {
            const unsigned long n = smallArgument(step, top(), "'#'");
            const double bits = static_cast<double>(n) * PrimorialBitsPerUnit + 1;
            ensureFits(step, bits, "this n#");
            charge(step, bits + static_cast<double>(n));
            mpz_primorial_ui(top(), n);
            return;
        }
        case Op::Fib:
        case Op::Luc: {
            const bool fib = step.op == Op::Fib;
            const unsigned long n = smallArgument(step, top(), fib ? "fib(n)" : "luc(n)");
            const double bits = static_cast<double>(n) * FibBitsPerStep + 2;
            ensureFits(step, bits, fib ? "this fib(n)" : "this luc(n)");
            charge(step, bits);
            if (fib)
                mpz_fib_ui(top(), n);
            else
                mpz_lucnum_ui(top(), n);
            return;
        }
        case Op::NextPrime:
        case Op::PrevPrime:
            return primeSearch(step);
        default:
            return binary(step);
        }
    }

    mpz_ptr top() { return stack_.back(); }

    void literal(const Step& step) {
        const std::string_view digits = s_.substr(step.at, step.length);
        ensureFits(step, static_cast<double>(digits.size()) * std::log2(double(base_)),
                   "this number");
        charge(step, static_cast<double>(digits.size()) * std::log2(double(base_)));
        const std::string plain = StripDigitGrouping(digits, base_);
        stack_.emplace_back();
        // The parser took digits of the base only.
        [[maybe_unused]] const int bad = mpz_set_str(stack_.back(), plain.c_str(), base_);
        assert(bad == 0);
    }

    void primeSearch(const Step& step) {
        const bool next = step.op == Op::NextPrime;
        mpz_ptr n = top();
        const double bits = bitsOf(n);
        if (bits > limits_.maxPrimeSearchBits) {
            const double digits = limits_.maxPrimeSearchBits / std::log2(double(base_));
            throw EngineError("Expression too costly at " +
                              std::to_string(positionOf(s_, step.at)) + ": " +
                              (next ? "nextprime" : "prevprime") +
                              " searches numbers of up to about " + grouped(std::floor(digits)) +
                              " digits here; for a larger number use the Next Probable Prime "
                              "tool on the number itself");
        }
        charge(step, PrimeSearchCost * std::pow(bits, 3.5) + bits);
        if (next) {
            mpz_nextprime(n, n);
            return;
        }
        if (mpz_cmp_ui(n, 2) <= 0) fail(step, "prevprime(n) needs n of 3 or more");
        if (mpz_cmp_ui(n, 3) == 0) {
            mpz_set_ui(n, 2);
            return;
        }
        mpz_sub_ui(n, n, mpz_odd_p(n) ? 2 : 1);
        while (mpz_probab_prime_p(n, 25) == 0)
            mpz_sub_ui(n, n, 2);
    }

    void binary(const Step& step) {
        assert(stack_.size() >= 2);
        Mpz& b = stack_.back();
        Mpz& a = stack_[stack_.size() - 2];
        const double ab = bitsOf(a), bb = bitsOf(b);
        switch (step.op) {
        case Op::Add:
        case Op::Sub:
            ensureFits(step, std::max(ab, bb) + 1, "this sum");
            charge(step, ab + bb);
            (step.op == Op::Add ? mpz_add : mpz_sub)(a, a, b);
            break;
        case Op::Mul:
            ensureFits(step, ab + bb, "this product");
            charge(step, 2 * (ab + bb));
            mpz_mul(a, a, b);
            break;
        case Op::Div:
        case Op::Mod:
            if (mpz_sgn(b) == 0) fail(step, "division by zero");
            charge(step, 2 * ab);
            if (step.op == Op::Mod) {
                mpz_mod(a, a, b);
            } else if (!mpz_divisible_p(a, b)) {
                fail(step, "the division leaves a remainder; '/' takes exact divisions only "
                           "(% gives the remainder)");
            } else {
                mpz_divexact(a, a, b);
            }
            break;
        case Op::Gcd:
            charge(step, ab + bb);
            mpz_gcd(a, a, b);
            break;
        case Op::Pow:
            power(step, a, b);
            break;
        default:
            assert(false);
        }
        stack_.pop_back();
    }

    void power(const Step& step, Mpz& a, const Mpz& e) {
        if (mpz_cmpabs_ui(a, 1) <= 0) {
            // 0, 1 and -1 stay small whatever the exponent.
            if (mpz_sgn(a) == 0) {
                if (mpz_sgn(e) < 0) fail(step, "0 to a negative power is a division by zero");
                mpz_set_ui(a, mpz_sgn(e) == 0 ? 1 : 0);
            } else if (mpz_sgn(a) < 0 && mpz_even_p(e)) {
                mpz_set_ui(a, 1);
            }
            return;
        }
        if (mpz_sgn(e) < 0)
            fail(step, "a negative power of a number other than 1 and -1 is no integer");
        const double bits = log2Abs(a) * mpz_get_d(e);
        ensureFits(step, bits, "this power");
        charge(step, bits);
        mpz_pow_ui(a, a, mpz_get_ui(e));
    }

    std::string_view s_;
    int base_;
    const ExpressionLimits& limits_;
    std::deque<Mpz> stack_;
    double work_ = 0;
};

} // namespace

bool LooksLikeExpression(std::string_view text) {
    unsigned char before = 0; // the last character that is no blank
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (isBlank(c)) continue;
        const Symbol sym = symbolAt(text, i);
        if (c == '(' || c == ')' || c == '!' || c == '#') return true;
        if (sym.length > 0 && sym.op != Op::Add && sym.op != Op::Sub) return true;
        if (sym.length > 1) return true; // the minus sign of documents
        if (sym.length == 1 && (digitValue(before) < 36 || before == ')')) return true;
        before = c;
    }
    return false;
}

void EvaluateExpression(Mpz& value, std::string_view text, int base,
                        const ExpressionLimits& limits) {
    if (base < 2 || base > 36) throw EngineError("Invalid expression: no such base");
    // Steps keep their offsets in 32 bits.
    if (text.size() > limits.maxLength || text.size() > UINT32_MAX)
        throw EngineError("Expression too long: more than " +
                          grouped(static_cast<double>(limits.maxLength)) + " characters");
    const std::vector<Step> program = Parser(text, base).parse();
    Machine(text, base, limits).run(program, value);
}

std::string EvaluateExpressionText(std::string_view text, int base,
                                   const ExpressionLimits& limits) {
    Mpz value;
    EvaluateExpression(value, text, base, limits);
    return IntToText(value, base);
}

} // namespace qz
