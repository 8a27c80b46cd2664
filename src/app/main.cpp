// The desktop app's entry point: reads the one command-line switch and hands over to run().
#include <cstdio>
#include <string_view>

#include "app/run.hpp"

int main(int argc, char** argv)
{
    auto automation = brisvane::RunAutomation::off;
    for (int i = 1; i < argc; ++i) {
        std::string_view const argument = argv[i];
        if (argument == "--automation") {
            automation = brisvane::RunAutomation::allowed;
        } else {
            std::fprintf(stderr, "brisvane: unknown argument \"%s\" (the only one is --automation)\n", argv[i]);
            return 2;
        }
    }
    return brisvane::run(automation);
}
