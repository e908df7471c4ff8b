// quanzop-mpi: the factor action with its sieve spread over an Open MPI job.
//
//   mpirun -n R [--hostfile H] quanzop-mpi [--progress] [--yes | --no] factor [--threads T]
//          [--stats] N
//
// Rank 0 runs the factor action as quanzop-cli does with --no-rho --no-ecm, and owns the data
// folder: the relation files, the saved states and the matrix step. The other ranks only sieve,
// on T threads each, and write nothing anywhere. A run suspended here (SIGINT or SIGTERM to
// mpirun) resumes with any rank count, or in quanzop-cli and the window, and the other way round.
#include "AppFolders.h"
#include "CliCommon.h"
#include "EngineError.h"
#include "FactorAction.h"
#include "MpiSieve.h"

#include <mpi.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace {

std::atomic<bool> signalled{false};
extern "C" void onSievingRankSignal(int) {
    signalled.store(true);
}

// What rank 0 measured, for the benchmark: the cost of receiving, checking and storing.
void PrintStats(const qz::mpi::TMpiRelationSource& source, int ranks) {
    const qz::mpi::TBatchCounts& c = source.Counts;
    const double perRelation = c.Accepted ? source.CpuSeconds / double(c.Accepted) : 0;
    const double batchPerRelation = c.Accepted ? source.BatchCpuSeconds / double(c.Accepted) : 0;
    std::fprintf(
        stderr,
        "rank 0: %d ranks, %llu batches, %llu relations stored, %llu refused, %llu "
        "duplicates, %llu malformed; receiving %.3f s CPU in %.3f s, %.2f us per "
        "relation, %.2f us of it checking and storing\n",
        ranks, static_cast<unsigned long long>(c.Batches),
        static_cast<unsigned long long>(c.Accepted), static_cast<unsigned long long>(c.Refused),
        static_cast<unsigned long long>(c.Duplicates), static_cast<unsigned long long>(c.Malformed),
        source.CpuSeconds, source.FeedSeconds, perRelation * 1e6, batchPerRelation * 1e6);
}

int RunRankZero(int ranks, const std::string& operand, unsigned threads, bool stats, bool yes,
                bool no, bool progress) {
    qz::CalcState state;
    qz::cli::CliHost host;
    if (yes) host.presetAnswer = true;
    if (no) host.presetAnswer = false;
    host.stdinIsTerminal = isatty(STDIN_FILENO) != 0;
    using Mode = qz::cli::StatusLine::Mode;
    if (isatty(STDERR_FILENO))
        host.setStatusMode(Mode::Live);
    else if (progress)
        host.setStatusMode(Mode::Lines);

    qz::mpi::TMpiRelationSource source(ranks);
    int status = qz::cli::ExitMessage;
    {
        qz::cli::ResultOutput out(std::cout, host);
        qz::cli::CommandContext ctx{state, host, out};
        try {
            qz::FactorInputs in;
            in.number = qz::cli::resolveOperand(operand, host);
            in.skipRho = true;
            in.useEcm = false;
            in.threads = threads;
            if (ranks > 1) in.relationSource = &source;
            if (const auto folder = qz::AppDataFolder()) in.dataFolder = *folder;
            status = RunFactorAction(ctx, in);
        } catch (const CLI::ValidationError& e) {
            host.showMessage(e.what());
            status = qz::cli::ExitUsage;
        } catch (const qz::EngineError& e) {
            host.showMessage(e.what());
        } catch (const std::bad_alloc&) {
            host.showMessage("Out of memory");
        } catch (const std::exception& e) {
            host.showMessage(e.what());
        }
        out.flush();
        host.endStatusLine();
    }
    if (stats) PrintStats(source, ranks);
    // Also after a signal: mpirun kills the job at once when a rank ends before the others, so
    // the sieving ranks wait for this.
    if (ranks > 1) source.Finish();
    return status;
}

} // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_SERIALIZED, &provided);
    // Errors come back as codes (a faulty rank's oversized message, say) instead of ending the
    // job.
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    int rank = 0, ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);

    CLI::App app{"Quanzop: the factor action with its sieve spread over an Open MPI job"};
    app.name("quanzop-mpi");
    app.require_subcommand(1);
    app.set_version_flag("--version", "quanzop-mpi 2.5");
    bool yes = false, no = false, progress = false, stats = false;
    auto* yesOpt = app.add_flag("--yes", yes, "answer Yes to every question");
    app.add_flag("--no", no, "answer No to every question")->excludes(yesOpt);
    app.add_flag("--progress", progress,
                 "status and progress texts on stderr also when it is not a terminal");
    CLI::App* factor = app.add_subcommand(
        "factor", "prime factors of N; rank 0 stores and solves, the other ranks sieve "
                  "(SIGINT or SIGTERM to mpirun suspends the sieve; rerun to resume)");
    std::string operand;
    unsigned threads = 0;
    factor->add_option("N", operand, "number ('-' reads a line of stdin)")->required();
    factor->add_option("--threads", threads, "sieving threads per rank (default: one per core)")
        ->check(CLI::Range(1u, 1024u));
    factor->add_flag("--stats", stats, "rank 0's receiving figures on stderr at the end");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = 0;
        if (rank == 0)
            code = app.exit(e);
        else
            code = e.get_exit_code();
        MPI_Finalize();
        return code == 0 ? 0 : qz::cli::ExitUsage;
    }

    if (provided < MPI_THREAD_SERIALIZED) {
        if (rank == 0) std::cerr << "This Open MPI has no thread support; quanzop-mpi needs it.\n";
        MPI_Finalize();
        return qz::cli::ExitMessage;
    }
    if (rank != 0) {
        struct sigaction sa {};
        sa.sa_handler = onSievingRankSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        bool quit = false;
        try {
            quit = qz::mpi::RunSievingRank(threads, signalled);
        } catch (const std::exception& e) {
            std::cerr << "quanzop-mpi rank " << rank << ": " << e.what() << '\n';
        }
        // Without rank 0's quit, a goodbye could wait for ever.
        if (!quit) _exit(qz::cli::ExitMessage);
        MPI_Finalize();
        return 0;
    }
    const int status = RunRankZero(ranks, operand, threads, stats, yes, no, progress);
    MPI_Finalize();
    return status;
}
