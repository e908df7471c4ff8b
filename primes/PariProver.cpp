// A PARI session in this process: ECPP certificates, their export and their check.
//
// PARI reports errors by longjmp, so every call into it runs between pari_CATCH and
// pari_ENDCATCH with nothing of C++ (no object with a destructor) alive in between; the texts
// are copied out after the catch. Its stack is a region it reserves once at the ceiling and
// commits as it grows; reaching the ceiling raises e_STACK, which comes back as StackFull.
//
// Progress: at debug level 2 ECPP writes a line per step to PARI's error stream, "[ 12 | 359
// bits]" (the first one in angle brackets), coloured; the stream is taken over here, the colours
// are dropped and each step heading is handed to the caller. Nothing else of PARI's output
// reaches the process's own streams.
#include "PariProver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <pari/pari.h>

namespace qz {

namespace {

constexpr ulong InitOptions = INIT_DFTm | INIT_noIMTm | INIT_noINTGMPm;
constexpr std::size_t StartStack = std::size_t(8) << 20;
// Primes PARI precomputes (its own default); ECPP sieves its candidate orders with them.
constexpr ulong PrecomputedPrimes = 500000;

bool sessionOpen = false;

// What the error stream is turned into while a proof runs. Plain data only: a worker opens its
// session before main, when this file's objects with constructors may not be built yet.
struct StepListener {
    const std::function<void(long, long)>* onStep;
    char line[128]; // the text since the last step heading, colours left out, NUL-terminated
    std::size_t length;
    bool escape; // inside a colour sequence (ESC [ ... m)
};
StepListener listener;

void heardChar(char c) {
    StepListener& l = listener;
    if (l.escape) {
        l.escape = !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
        return;
    }
    if (c == '\x1b') {
        l.escape = true;
        return;
    }
    if (c == '\n') {
        l.length = 0;
        return;
    }
    if (l.length + 1 < sizeof l.line) l.line[l.length++] = c;
    l.line[l.length] = '\0';
    if (c != ']' && c != '>') return;
    const char* open = std::strrchr(l.line, c == ']' ? '[' : '<');
    if (!open) return;
    long step = 0, bits = 0;
    char unit[8] = {};
    if (std::sscanf(open + 1, " %ld | %ld %7[a-z]", &step, &bits, unit) == 3 &&
        std::strcmp(unit, "bits") == 0 && l.onStep && *l.onStep)
        (*l.onStep)(step, bits);
    l.length = 0;
}
void heardText(const char* s) {
    while (*s)
        heardChar(*s++);
}
void heardFlush() {}
void silentChar(char) {}
void silentText(const char*) {}

PariOUT listenerOut{heardChar, heardText, heardFlush};
PariOUT silentOut{silentChar, silentText, heardFlush};

// A decimal integer, possibly negative, as a PARI integer.
GEN integerOf(const std::string& text) {
    if (!text.empty() && text[0] == '-') return negi(strtoi(text.c_str() + 1));
    return strtoi(text.c_str());
}

struct Caught {
    long code = -1; // PARI's error number; -1 when nothing was raised
    std::string message;
};

// The last error's number and text, then PARI's copy of the text freed.
Caught lastError() {
    Caught c;
    GEN e = pari_err_last();
    c.code = err_get_num(e);
    char* text = pari_err2str(e);
    c.message = text ? text : "";
    pari_free(text);
    return c;
}

PariAnswer fromError(const Caught& c) {
    PariAnswer a;
    a.status = c.code == e_STACK ? PariStatus::StackFull : PariStatus::Error;
    a.text = c.message;
    return a;
}

} // namespace

PariSession::PariSession(std::size_t stackLimit) {
    const std::size_t start = std::min(StartStack, stackLimit);
    pari_init_opts(start, PrecomputedPrimes, InitOptions);
    // One thread: the proof already has a process of its own, and a second thread would only
    // compete with the calculator's other work.
    pari_mt_nbthreads = 1;
    pari_mt_init();
    paristack_setsize(start, std::max(start, stackLimit));
    pariOut = &silentOut;
    pariErr = &silentOut;
    sessionOpen = true;
}

PariSession::~PariSession() {
    pari_mt_close();
    pari_close_opts(InitOptions);
    sessionOpen = false;
}

bool PariSession::active() {
    return sessionOpen;
}

PariAnswer PariSession::prove(const std::string& n, const std::function<void(long, long)>& onStep) {
    listener = StepListener{&onStep, {}, 0, false};
    pariErr = &listenerOut;
    setdebug("isprime", onStep ? 2 : 0);

    const pari_sp top = avma;
    GEN volatile exported = nullptr;
    volatile long steps = 0;
    volatile bool composite = false;
    volatile bool failed = false;
    pari_CATCH(CATCH_ALL) {
        failed = true;
    }
    pari_TRY {
        GEN cert = primecert(strtoi(n.c_str()), 0);
        if (typ(cert) == t_INT && signe(cert) == 0) {
            composite = true;
        } else {
            steps = typ(cert) == t_VEC ? lg(cert) - 1 : 0;
            exported = primecertexport(cert, 0);
        }
    }
    pari_ENDCATCH;

    setdebug("isprime", 0);
    pariErr = &silentOut;
    listener = StepListener{nullptr, {}, 0, false};
    PariAnswer a;
    if (failed) {
        a = fromError(lastError());
    } else if (composite) {
        a.status = PariStatus::Composite;
    } else {
        a.status = PariStatus::Proven;
        a.text = GSTR(exported);
        a.steps = steps;
    }
    set_avma(top);
    return a;
}

PariAnswer PariSession::check(const ParsedCertificate& cert) {
    const pari_sp top = avma;
    volatile long valid = 0;
    volatile bool failed = false;
    pari_CATCH(CATCH_ALL) {
        failed = true;
    }
    pari_TRY {
        GEN c;
        if (cert.steps.empty()) {
            c = strtoi(cert.number.c_str());
        } else {
            c = cgetg(long(cert.steps.size()) + 1, t_VEC);
            for (std::size_t i = 0; i < cert.steps.size(); ++i) {
                const EcppStep& s = cert.steps[i];
                gel(c, long(i) + 1) =
                    mkvec5(integerOf(s.N), integerOf(s.t), integerOf(s.s), integerOf(s.a),
                           mkvec2(integerOf(s.x), integerOf(s.y)));
            }
        }
        valid = primecertisvalid(c);
    }
    pari_ENDCATCH;

    PariAnswer a;
    if (failed) {
        a = fromError(lastError());
    } else {
        a.status = valid ? PariStatus::Valid : PariStatus::Invalid;
        if (valid) a.text = cert.number;
        a.steps = long(cert.steps.size());
    }
    set_avma(top);
    return a;
}

} // namespace qz
