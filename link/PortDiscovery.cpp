// The parts of port discovery that are the same on every platform. The
// candidates themselves are found in PortDiscoveryPosix.cpp or
// PortDiscoveryWin32.cpp.
#include "link/PortDiscovery.h"

#include <mutex>
#include <set>

ProbeFolders PortFolders;

void ReportRefusalsOnce(const std::vector<PortCandidate>& candidates, std::FILE* out)
{
    static std::mutex reportedLock;
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> lock(reportedLock);
    for (const PortCandidate& c : candidates) {
        if (c.Usable() || !reported.insert(c.path + '\n' + c.refusal).second)
            continue;
        std::fprintf(out, "serial port %s: %s\n", c.path.c_str(), c.refusal.c_str());
    }
    std::fflush(out);
}
