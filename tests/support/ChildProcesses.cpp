// Child processes and their ignored signals, from /proc.
#include "ChildProcesses.h"

#include <dirent.h>

#include <fstream>
#include <sstream>

namespace qz::test {

std::vector<pid_t> childProcesses(pid_t parent) {
    std::vector<pid_t> children;
    const std::string wanted = std::to_string(parent);
    DIR* proc = opendir("/proc");
    if (!proc) return children;
    while (dirent* e = readdir(proc)) {
        // Only process folders have names that start with a digit; entries such as "self" are
        // passed over.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        // A process may end between the listing and this read; its stat then yields no line and it
        // is skipped.
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
        // pid (comm) state ppid ...; comm may hold blanks, so read after the last ')'.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        // From "42 (a b) S 7 ..." the text after ") " is "S 7 ...", giving state S and parent 7,
        // compared as text with `wanted`.
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == wanted) children.push_back(static_cast<pid_t>(std::stol(e->d_name)));
    }
    closedir(proc);
    return children;
}

unsigned long long ignoredSignals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // Signal n is bit n - 1 of the returned mask.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

} // namespace qz::test
