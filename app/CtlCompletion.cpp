// Writes kalvenorctl's bash completion script to the file given, at build
// time, from the same tables the command line reads.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/CtlArguments.h"

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kalvenorctl-completion FILE\n");
        return 2;
    }
    const std::string script = CtlBashCompletion();
    std::FILE* file = std::fopen(argv[1], "w");
    if (!file) {
        std::fprintf(stderr, "kalvenorctl-completion: cannot create %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const bool written = std::fwrite(script.data(), 1, script.size(), file) == script.size();
    errno = 0;
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "kalvenorctl-completion: cannot write %s: %s\n", argv[1],
                     std::strerror(errno ? errno : EIO));
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
